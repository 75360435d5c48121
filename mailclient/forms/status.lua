-- The fax status forms (queued, sending, cancelled, failed, blocked,
-- success): the fax server files its reports under classes below this one.
-- Opened by the forms installer it tells the installer that it is set up;
-- otherwise it shows the report and offers to send the fax again.
local control = CreateObject("Ovfaxexchsub.ovfaxexchsubmit")

if control:Installing() ~= 0 then
  control:SignalInstallEnd(1)
  Item:Close()
  return
end

function Action_Resend()
  if Item:GetProperty("OriginalFax") == nil then
    error("this report names no fax number to send to again")
  end
  if control:Resend(Item.EntryID) ~= -1 then
    error("the fax was not sent again")
  end
  Item:Close()
end
