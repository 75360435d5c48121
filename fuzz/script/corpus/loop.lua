local co = coroutine.wrap(function() while true do coroutine.yield() end end)
while true do pcall(co) xpcall(function() while true do end end, function() while true do end end) end
