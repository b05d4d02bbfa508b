// The file system's step that carries out a control request.
#include "nfsgw/ZnSMBNFSCommand.h"
#include "nfsgw/ZnSMBNFSConfig.h"
#include "nfsgw/ZnSMBNFSControl.h"
#include "nfsgw/ZnSMBNFSFileSystem.h"
#include "nfsgw/ZnSMBNFSSession.h"

// Carries out one control request for the user it names: ending sessions, storing or reading that
// user's settings, or listing sessions. The command code is copied to the response first, then one
// case fills in the rest, and every case leaves the switch to reach ResumeCommand, which hands the
// command back to the server. Failures travel as text in response.error, while nfsStatus stays
// untouched.
void ZnSMBNFSFileSystem::BClientCommand(ZnSMBNFSCommand* command) {
  const ZnSMBNFSRequest& request = *command->request;
  ZnSMBNFSResponse& response = *command->response;
  response.command = request.command;
  switch (request.command) {
    case ZnSMBNFSEnum::CCFlushSession: {
      const bool all = request.machine == ZnUniString("*");
      bool any = false;
      for (bool again = true; again;) {
        again = false;
        for (ZnSMBNFSSession* session : sessions_) {
          if (session->config.user != request.user) continue;
          if (!all && session->config.machine != request.machine) continue;
          ZnSMBNFSNode* machine = session->Node();
          // A session without a node is passed over, for there is nothing to prune; counting it
          // would make the walk start over without end.
          if (machine == nullptr) continue;
          // Pruning ends the session and changes the list: walk it again.
          Prune(machine, 0);
          any = again = true;
          break;
        }
      }
      if (!any) response.error = ZnUniString("There was no connection to ") + request.machine;
      break;
    }
    case ZnSMBNFSEnum::CCSetConfig: {
      response.error = ZnSMBNFSConfig::SetClientConfig(request.user, request.config, command->CallerUid() == 0);
      command->node = root_ ? root_->children.Find(request.user) : nullptr;
      if (command->node != nullptr) {
        // NBUpdateMachineList rebuilds a user's list only while contentsTime is zero, so clearing
        // it lets the new settings show at the next listing.
        command->node->attributesTime = ZnTimeVal();
        command->node->contentsTime = ZnTimeVal();
      }
      command->name = request.user;
      break;
    }
    case ZnSMBNFSEnum::CCGetConfig: {
      ZnUniString text;
      response.error = ZnSMBNFSConfig::GetClientConfig(request.user, text);
      response.config = text;
      break;
    }
    case ZnSMBNFSEnum::CCListSessions:
      for (ZnSMBNFSSession* session : sessions_) {
        if (session->config.user != request.user) continue;
        ZnSMBNFSSessionInfo info;
        session->FillInInfo(info);
        response.sessions.push_back(info);
      }
      response.sessionCount = static_cast<uint32_t>(response.sessions.size());
      break;
    default: response.error = ZnUniString("Unsupported command in request"); break;
  }
  ResumeCommand(command);
}
