local keep = {}
for i = 1, 50 do keep[i] = CreateObject("Test.Object") keep[i].value = i end
keep = nil collectgarbage()
local add = obj.add
return add(obj, 1), obj == obj, tostring(obj), getmetatable(obj)
