#include "server/ZnSession.h"

#include "server/ZnNetBIOSCircuit.h"

ZnSession::ZnSession(const ZnMachine* client, const ZnMachine* server, ZnNetBIOSCircuit& circuit)
    : circuit(circuit), client(client), server(server)
{
}

ZnSession::~ZnSession()
{
    delete client;
    delete server;
}

bool ZnSession::IsNetBIOSMessageNegotiateProtocol(const ZnNetBIOSMessage* message) const
{
    static const unsigned char kNegotiate[5] = {0xFF, 'S', 'M', 'B', 0x72};
    if (!message || message->Size() < sizeof kNegotiate)
        return false;
    for (unsigned int i = 0; i < sizeof kNegotiate; ++i) {
        if (message->Data()[i] != kNegotiate[i])
            return false;
    }
    return true;
}

int ZnSession::Request(ZnNetBIOSMessage* message, ZnCallback<ZnEvent::cbdispatch>*)
{
    if (!negotiated && !IsNetBIOSMessageNegotiateProtocol(message))
        return 0;
    negotiated = 1;
    delete message;
    return 1;
}

void ZnSession::Abort() { circuit.Controller().Shutdown(ZnNetBIOSController::immediate, &circuit); }

void ZnSession::Shutdown(ZnNetBIOSController::shutdownMethod) { circuit.Remove(this); }
