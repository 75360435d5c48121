local t = {}
while true do pcall(function() t[#t + 1] = string.rep("x", 4096) .. #t end) end
