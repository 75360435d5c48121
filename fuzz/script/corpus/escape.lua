pcall(setmetatable, {}, {__gc = function() while true do end end})
load("\27Lua")
local s = load("return os or io or debug or package") assert(s() == nil)
x = = 1
