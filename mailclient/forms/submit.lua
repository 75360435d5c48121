-- The fax submission form. Opened by the forms installer it tells the
-- installer that it is set up and closes; otherwise it is the form in which
-- a fax is written. On Send it asks the submit control for the fax details
-- of the recipients, writes them where the fax server reads them (FaxInfo1
-- to FaxInfo5), stamps the fax signature and lets the message go.
local control

local function submitControl()
  if control == nil then
    control = CreateObject("Ovfaxexchsub.ovfaxexchsubmit")
  end
  return control
end

if submitControl():Installing() ~= 0 then
  submitControl():SignalInstallEnd(2)
  Item:Close()
  return
end

local function default(name, value)
  if Item:GetProperty(name) == nil then
    Item:SetProperty(name, value)
  end
end

function Item_Send()
  if Item.RecipientCount == 0 then
    error("a fax needs at least one recipient")
  end
  -- The control reads the message from the store by its entry id.
  Item:Save()
  local c = submitControl()
  if c:SendFax(Item.EntryID) ~= 1 then
    return false
  end
  for k = 1, 5 do
    Item:SetProperty("FaxInfo" .. k, c["FaxInfo" .. k] or "")
  end
  Item:SetProperty("OrvaneSign", "Orvane Extended Properties")
  Item:SetProperty("MS_EXCHANGE_01", false)
  default("CVRPage", false)
  default("HighRes", false)
  default("CVRPageName", " ")
  default("TMPLName", " ")
  default("BillCode", " ")
  default("ScheduleTime", " ")
  default("FormMajorVer", 1.0)
  default("FormMinorVer", 0.0)
  return true
end
