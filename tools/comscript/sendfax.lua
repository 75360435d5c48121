-- Sends a fax through the automation server "Ovfaxapi.Application":
--   comscript sendfax.lua FAXNUMBER [FILE...]
local number = arg[1] or error("usage: comscript sendfax.lua FAXNUMBER [FILE...]")

local fax = CreateObject("Ovfaxapi.Application")
fax.subject = "Quarterly report"
fax.highres = true
fax.coverpage = "Standard"
assert(fax:addrecipient("Ann", "Lee", "Acme", "", number, "", ""), "recipient refused")
assert(fax:setbodytext("Dear Ann,\r\nthe report is attached."), "body refused")
for i = 2, #arg do
  -- a printed document (.ovk) becomes a fax image on the way
  assert(fax:addattachment(arg[i]), "cannot attach " .. arg[i])
end
print(("%d attachment(s), first: %s"):format(fax:getattachmentcount(), fax:getattachmentpath(0)))
if not fax:sendfax() then error("the fax was not sent") end
print("sent to " .. number)
