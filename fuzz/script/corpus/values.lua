obj.value = 7 assert(obj:add(35) == 42)
obj.text = "caf\xE9" local t = obj.TEXT
for _, v in ipairs({true, 1.5, "x", 2^40}) do obj:echo(v) obj:kind(v) end
local o = CreateObject("Test.Object") o.flag = true assert(o.flag)
