#pragma once
// Starting and stopping the NetBIOS name server inside a controller's loop.

class ZnNetBIOSController;

// 1; starts the name server when "smbserver/netbios/ip/naming/run" is 1.
int ZnStartNetBIOSNameServingIP(ZnNetBIOSController& controller);
// Deletes the name server if there is one, then asks the controller to end.
void ZnStopNetBIOSNameServingIP(ZnNetBIOSController& controller, bool flag);
