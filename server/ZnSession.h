#pragma once
// The SMB session of one NetBIOS circuit. For now it only takes part in the
// circuit's life: it is made on the session request, takes the messages the
// circuit hands it (a negotiate first), answers none, and ends with the
// circuit.

#include <cstdint>

#include "foundation/ZnCallback.h"
#include "server/ZnNetBIOSController.h"
#include "smb/ZnNetBIOSMessage.h"
#include "system/ZnMachine.h"

class ZnNetBIOSCircuit;

class ZnSession {
public:
    // Takes ownership of both machines.
    ZnSession(const ZnMachine* client, const ZnMachine* server, ZnNetBIOSCircuit& circuit);
    ~ZnSession();
    ZnSession(const ZnSession&) = delete;
    ZnSession& operator=(const ZnSession&) = delete;

    // Takes ownership of the message, except when it refuses it (0): before
    // the first negotiate only a negotiate is taken.
    int Request(ZnNetBIOSMessage* message, ZnCallback<ZnEvent::cbdispatch>* ignored);
    // Asks the controller to shut this session's circuit down at once.
    void Abort();
    // Ends the session on behalf of the circuit, which then destroys it.
    void Shutdown(ZnNetBIOSController::shutdownMethod method);

    bool IsNetBIOSMessageNegotiateProtocol(const ZnNetBIOSMessage* message) const;

    const ZnMachine& Client() const { return *client; }
    const ZnMachine& Server() const { return *server; }
    ZnNetBIOSCircuit& Circuit() { return circuit; }
    bool Negotiated() const { return negotiated != 0; }

private:
    ZnNetBIOSCircuit& circuit;
    const ZnMachine* client;
    const ZnMachine* server;
    uint32_t negotiated = 0;
};
