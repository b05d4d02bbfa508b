/*
 * Answers the calls of a netlogon pipe: ProcessRequest decodes the stub, the operation table picks
 * the handler, and the handler fills a reply record and passes it to Hand. The handlers share one
 * Channel, kept by the session's ZnNetlogonHost. ReqChallenge resets it and derives its key,
 * Authenticate2 replaces its credential with the client's and records the flags, and the other
 * calls chain on from there. Those run CheckAuthenticator first and, once it succeeds, call
 * Advance once before they reply, which keeps both ends of the chain in step.
 */
#include "msrpc/ZnNetlogon.h"

#include "config/ZnSMBConfig.h"
#include "config/generated/logevents.h"
#include "ipc/ZnIPCHost.h"
#include "msrpc/ZnDomainInfo.h"
#include "msrpc/ZnNetlogonCredentials.h"
#include "msrpc/ZnNetlogonHost.h"
#include "system/ZnEncrypt.h"
#include "system/ZnUserDatabase.h"

namespace {

using namespace ZnNetlogonCrypto;

// The largest signed 64-bit value, which Windows reads as a time that never comes.
constexpr uint64_t kNever = 0x7FFFFFFFFFFFFFFFull;

// The machine account of a computer name: lower case, with its "$".
ZnUniString MachineAccount(const ZnUniString& computer) {
  // "WS1" and "ws1$" both become "ws1$", so the result compares directly with a lowered account
  // name; an empty name becomes "$".
  ZnUniString account = computer.Lowered();
  if (account.Length() == 0 || account.CharAt(account.Length() - 1) != '$') account = account + ZnUniString("$");
  return account;
}

Creds Authenticator(const ZnByteBuffer& credential) {
  Creds creds;
  creds.credentials(credential);
  creds.timestamp = 0;
  return creds;
}

ZnByteBuffer Zeros(uint32_t n) {
  ZnByteBuffer bytes;
  for (uint32_t i = 0; i < n; ++i) bytes.Append(static_cast<unsigned char>(0));
  return bytes;
}

// SamLogon refuses such names as users, since they belong to machine accounts. The length test
// keeps Length() - 1 from wrapping on an empty name.
bool EndsInDollar(const ZnUniString& name) { return name.Length() != 0 && name.CharAt(name.Length() - 1) == '$'; }

NTTime Never() {
  NTTime time;
  time.time = kNever;
  return time;
}

}  // namespace

const MsrpcInterface& ZnRPCNetrPipe::Interface() {
  static const MsrpcInterface netlogon("12345678-1234-abcd-ef00-01234567cffb", 1);
  return netlogon;
}

ZnRPCNetrPipe::ZnRPCNetrPipe() : ZnRPCPipe(ZnUniString("NETLOGON"), "\\PIPE\\lsass", Interface()) {}

// A cross-cast that gives null when the session does not implement ZnNetlogonHost. ReqChallenge,
// Authenticate2 and CheckAuthenticator test for that; the other handlers use the host only after
// CheckAuthenticator has succeeded.
ZnNetlogonHost* ZnRPCNetrPipe::NetlogonHost() const { return dynamic_cast<ZnNetlogonHost*>(Host()); }

using NetrRow = ZnRPCOperation<ZnRPCNetrPipe, NetrRequest>;
// An operation without a row, such as kLogonControl2, which NetrRequest can still decode, falls
// under the kLogAndRefuse policy of kOperations.
const NetrRow ZnRPCNetrPipe::kRows[] = {
    {NetrRequest::kSamLogon, "SamLogon", &ZnRPCNetrPipe::SamLogon, ZnRPCPolicy::kAnswer},
    {NetrRequest::kSamLogoff, "SamLogoff", &ZnRPCNetrPipe::SamLogoff, ZnRPCPolicy::kAnswer},
    {NetrRequest::kReqChallenge, "ReqChallenge", &ZnRPCNetrPipe::ReqChallenge, ZnRPCPolicy::kAnswer},
    {NetrRequest::kServerPasswordSet, "ServerPasswordSet", &ZnRPCNetrPipe::ServerPasswordSet, ZnRPCPolicy::kAnswer},
    {NetrRequest::kAuthenticate2, "Authenticate2", &ZnRPCNetrPipe::Authenticate2, ZnRPCPolicy::kAnswer},
};

const ZnRPCOperations<ZnRPCNetrPipe, NetrRequest> ZnRPCNetrPipe::kOperations = {
    &Decode<NetrRequest>, kRows, ZnRPCPolicy::kLogAndRefuse,
    [](const NetrRequest&, unsigned int opnum) { Log3765(opnum); }};

unsigned int ZnRPCNetrPipe::ProcessRequest(ZnSMBRequest& request, const ZnPacket& stubIn, ZnPacket& stubOut) {
  return Serve(*this, kOperations, request, stubIn, stubOut);
}

// Replies with status 0 even when there is no host or machine account; the missing key shows only
// later, when Authenticate2 refuses.
unsigned int ZnRPCNetrPipe::ReqChallenge(ZnSMBRequest&, const NetrRequest& in, ZnPacket& out) {
  NRReqChallenge reply;
  const ZnByteBuffer serverChallenge = ZnEncrypt::Set_C8key();
  reply.challenge(serverChallenge);
  reply.status = 0;
  ZnNetlogonHost* host = NetlogonHost();
  if (host != nullptr) {
    ZnNetlogonHost::Channel& channel = host->NetlogonChannel();
    // Clears the old key and flags too, so nothing of an earlier exchange survives if no machine
    // secret is found below.
    channel = ZnNetlogonHost::Channel();
    // The client's challenge is the first link of the chain: Authenticate2 derives the expected
    // client credential from it.
    channel.credential = in.clientchallenge();
    channel.server_challenge = serverChallenge;
    channel.computer = in.logonclient().string();
    // Without a machine account the channel has no key: every later
    // credential check fails.
    ZnByteBuffer hash;
    if (host->MachineSecret(MachineAccount(channel.computer), hash))
      channel.session_key = CalcSessionKey(hash, in.clientchallenge(), serverChallenge);
  }
  return Hand(reply, out);
}

// The reply starts out as a refusal, and only the last branch turns it into a grant.
unsigned int ZnRPCNetrPipe::Authenticate2(ZnSMBRequest&, const NetrRequest& in, ZnPacket& out) {
  NRAuth2 reply;
  // A client asking for 0x1FF is offered 0xFF.
  reply.neg_flags = in.neg_flags & kGrantableFlags;
  reply.server_creds(Zeros(8));
  reply.status = STATUS_ACCESS_DENIED;
  ZnNetlogonHost* host = NetlogonHost();
  const ZnUniString& account = in.client_id_info().account_name().string();
  ZnNetlogonHost::Channel* channel = host != nullptr ? &host->NetlogonChannel() : nullptr;
  // The key is tested before any credential is computed, because CalcCred answers an empty key
  // with a constant. The account must be the one whose hash made the key, that of the computer
  // named in ReqChallenge.
  if (channel == nullptr || channel->session_key.Length() == 0 ||
      account.Lowered() != MachineAccount(channel->computer)) {
    Log3703(account);
  } else if (!SameSecret(CalcCred(channel->session_key, channel->credential, 0), in.client_creds())) {
    Log3700(in.client_id_info().logon_machine().string());
  } else {
    // Later authenticators build on the client's credential, no longer on its challenge. The
    // server credential comes from the server challenge instead, and shows the client that this
    // side holds the same key.
    channel->credential = in.client_creds();
    channel->flags = reply.neg_flags;
    reply.server_creds(CalcCred(channel->session_key, channel->server_challenge, 0));
    reply.status = 0;
  }
  return Hand(reply, out);
}

// Leaves the channel unchanged, so a request can be checked again until Advance is called. On
// failure the returned credential is eight zero bytes.
bool ZnRPCNetrPipe::CheckAuthenticator(const Creds& authenticator, ZnByteBuffer& returned) const {
  ZnNetlogonHost* host = NetlogonHost();
  // A failed check returns no credential: the key must not encrypt values
  // a caller chose.
  returned = Zeros(8);
  if (host == nullptr) return false;
  const ZnNetlogonHost::Channel& channel = host->NetlogonChannel();
  if (channel.session_key.Length() == 0 || channel.credential.Length() != 8) return false;
  if (!SameSecret(CalcCred(channel.session_key, channel.credential, authenticator.timestamp),
                  authenticator.credentials())) {
    return false;
  }
  // Equals CalcCred(K, C, 0) for the C that Advance will store, so it must be computed before the
  // chain moves.
  returned = CalcCred(channel.session_key, channel.credential, authenticator.timestamp + 1);
  return true;
}

// Call only after CheckAuthenticator has returned true: the host is used without a null test. The
// first word wraps without a carry into the second, so 0xFFFFFFFF with time stamp 0 becomes 0.
void ZnRPCNetrPipe::Advance(const Creds& authenticator) const {
  ZnNetlogonHost::Channel& channel = NetlogonHost()->NetlogonChannel();
  ZnMSRPCByteBuffer stored;
  stored.data = channel.credential;
  const uint32_t word0 = stored.AsUint32(0) + authenticator.timestamp + 1;
  stored.CreateFrom(word0, stored.AsUint32(4));
  channel.credential = stored.data;
}

unsigned int ZnRPCNetrPipe::ServerPasswordSet(ZnSMBRequest&, const NetrRequest& in, ZnPacket& out) {
  NRPasswdSet reply;
  reply.status = STATUS_WRONG_PASSWORD;
  const LogInfo& who = in.clientinfo().loginfo();
  ZnByteBuffer returned;
  if (!CheckAuthenticator(in.clientinfo().creds(), returned)) {
    Log3700(who.logon_machine().string());
    reply.creds(Authenticator(returned));
    return Hand(reply, out);
  }
  ZnNetlogonHost* host = NetlogonHost();
  const ZnUniString account = MachineAccount(host->NetlogonChannel().computer);
  const ZnByteBuffer key = host->NetlogonChannel().session_key;
  // The authenticator is used up whether or not the password is accepted below; without this step
  // a refused change would leave the client one link ahead.
  Advance(in.clientinfo().creds());
  reply.creds(Authenticator(returned));
  // A channel may change only its own machine account. The password field takes the whole rest of
  // the stub, so it can be shorter or longer than the 16 bytes used.
  if (who.account_name().string().Lowered() != account || in.newpasswd().Length() < 16) {
    Log3703(who.account_name().string());
  } else {
    // The plain text is the new NT hash itself. The current channel keeps its key; the new hash
    // first counts at the next ReqChallenge.
    const ZnByteBuffer hash = DesDecrypt16(key, ZnByteBuffer(in.newpasswd().Data(), 16));
    if (host->StoreMachineSecret(account, hash)) reply.status = 0;
  }
  return Hand(reply, out);
}

// Checks the authenticator, then the identity, then builds the validation information. From there
// on every refusal shares one status, whether the user is unknown, locked or sent a wrong
// password.
unsigned int ZnRPCNetrPipe::SamLogon(ZnSMBRequest& request, const NetrRequest& in, ZnPacket& out) {
  const SamInfo& sam = in.sam_id();
  const ZnUniString& computer = sam.client_info().client_server().client().string();
  NRSAMLogon reply;
  reply.ret_creds_ptr = 2;
  reply.validation_level = sam.validation_level;
  reply.validation_ptr = 0;
  reply.authoritative = 0;

  ZnByteBuffer returned;
  if (sam.client_info().creds_ptr == 0 || !CheckAuthenticator(sam.client_info().creds(), returned)) {
    Log3700(computer);
    reply.creds(Authenticator(returned));
    reply.status = STATUS_BAD_AUTHENTICATOR;
    return Hand(reply, out);
  }
  ZnNetlogonHost* host = NetlogonHost();

  // UserInfo can be packed at these two levels only. The authenticator was already accepted, so
  // the chain moves on even for this refusal.
  if (sam.validation_level != 2 && sam.validation_level != 3) {
    Advance(sam.client_info().creds());
    reply.creds(Authenticator(returned));
    reply.status = STATUS_INVALID_INFO_CLASS;
    return Hand(reply, out);
  }

  ZnUniString user;
  ZnUniString unixName;
  ZnUniString authName;
  bool accepted = false;
  bool interactive = false;
  switch (sam.logon_level) {
    case 1: {
      interactive = true;
      const IdInfo1& id = sam.id_info();
      user = id.user().string();
      // The switch value decided which identity was decoded; if it disagrees with the logon level,
      // id_info holds only defaults.
      if (sam.switch_value != 1 || EndsInDollar(user)) break;
      static const unsigned char kPlaceholder[8] = {};
      const ZnByteBuffer placeholder(kPlaceholder, 8);
      // Called for the name mapping and account state: a level 1 identity carries no challenge
      // response, so a wrong-password result is expected here and only unknown (1) and locked (2)
      // end the attempt.
      const int known = host->AuthenticateUser(user, unixName, authName, placeholder, placeholder);
      if (known == 1 || known == 2) break;
      ZnByteBuffer stored;
      if (!host->UserNTHash(authName, stored)) break;
      const ZnByteBuffer& key = host->NetlogonChannel().session_key;
      // Must undo the cipher the client chose from the flags Authenticate2 granted: 0xFF contains
      // 0x04 and means RC4, 0x03 means DES.
      const ZnByteBuffer sent = (host->NetlogonChannel().flags & kRC4Flag) != 0 ? Rc4(key, id.nt_passwd())
                                                                                : DesDecrypt16(key, id.nt_passwd());
      accepted = SameSecret(sent, stored);
      break;
    }
    case 2: {
      const IdInfo2& id = sam.id_info2();
      user = id.user().string();
      if (sam.switch_value != 2 || EndsInDollar(user)) break;
      // Only result 5 counts; result 3, where another server decides, is a refusal here.
      accepted = host->AuthenticateUser(user, unixName, authName, id.password(), id.lm_challenge()) == 5;
      if (accepted) reply.authoritative = 1;
      break;
    }
    default: break;
  }

  UserInfo info;
  if (accepted) {
    // The level must be set before DoUserInfo packs the record, since it decides whether the extra
    // SID words are present.
    info.level(sam.validation_level);
    accepted = DoUserInfo(Host(), info, user, unixName, false);
  }
  if (accepted && interactive && !host->PrescriptPending() && user.Length() != 0) {
    // Returns before Advance, so the rerun of this request still finds the credential its
    // authenticator was made for. PrescriptPending is then true and the script is not started
    // twice.
    if (host->LogonPrescript(request, user, unixName) == ZnSMBErr::Pending) return ZnSMBErr::Pending;
  }
  // Cleared for refused interactive logons as well, or the next one would skip its script.
  if (interactive) host->ClearPrescriptPending();

  Advance(sam.client_info().creds());
  reply.creds(Authenticator(returned));
  if (accepted) {
    Log3701(user, computer);
    reply.validation_ptr = 2;
    reply.user_info(info);
    reply.status = 0;
  } else {
    Log3702(user, computer);
    // A network logon may have set this to 1 before DoUserInfo failed.
    reply.authoritative = 0;
    reply.status = STATUS_NO_SUCH_USER;
  }
  return Hand(reply, out);
}

// No logon state is looked up or released: the logoff is logged and the chain moves on.
unsigned int ZnRPCNetrPipe::SamLogoff(ZnSMBRequest&, const NetrRequest& in, ZnPacket& out) {
  const SamInfo& sam = in.sam_id();
  const ZnUniString& computer = sam.client_info().client_server().client().string();
  NRSAMLogoff reply;
  reply.ret_creds_ptr = 2;
  ZnByteBuffer returned;
  if (sam.client_info().creds_ptr == 0 || !CheckAuthenticator(sam.client_info().creds(), returned)) {
    Log3700(computer);
    reply.status = STATUS_BAD_AUTHENTICATOR;
  } else {
    Log3705(sam.switch_value == 2 ? sam.id_info2().user().string() : sam.id_info().user().string(), computer);
    Advance(sam.client_info().creds());
    reply.status = 0;
  }
  reply.creds(Authenticator(returned));
  return Hand(reply, out);
}

// The caller sets info's level first. On a false return info is still unfilled.
bool ZnRPCNetrPipe::DoUserInfo(ZnIPCHost* session, UserInfo& info, const ZnUniString& account,
                               const ZnUniString& unixName, bool skipLookup) {
  ZnNetlogonHost* host = dynamic_cast<ZnNetlogonHost*>(session);
  ZnUniString server;
  ZnUniString domain;
  ZnDomainInfo::Names(session, server, domain);

  ZnUniString homeDir;
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/server/netlogon/netlogonhomedir"), homeDir))
    homeDir = ZnUniString();
  if (homeDir.Length() != 0 && unixName.Length() != 0) homeDir.Substitute(ZnUniString("%%USERNAME%%"), unixName);
  if (!skipLookup && homeDir.Length() == 0) homeDir = ZnUniString("\\\\") + server + ZnUniString("\\") + unixName;

  ZnUniString homeDrive;
  // Only a home directory with a double backslash, as in a network path, gets a drive letter;
  // 0xFFFFFFFF means not found.
  if (homeDir.Length() != 0 && homeDir.SearchFrom(0, ZnUniString("\\\\")) != 0xFFFFFFFF) {
    if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/server/netlogon/homedirdrive"), homeDrive))
      homeDrive = ZnUniString("z:");
  }

  ZnUniString fullName("User comment");
  uint32_t userRid = 1;
  uint32_t groupRid = 1;
  std::vector<Gid> groups;
  if (!skipLookup) {
    ZnUserDatabaseIterator users;
    if (!users.Find(unixName)) return false;
    const ZnUserGroupDatabase::UserEntry entry = users.Current();
    fullName = entry.Comment();
    // The offset keeps Unix numbers clear of the built-in relative ids such as 512 and 513: user
    // number 501 becomes 1501.
    userRid = entry.UserNumber() + 1000;
    groupRid = entry.GroupNumber() + 1000;
    groups.emplace_back(groupRid, 7);
  }

  const ZnUniString profilePath = host != nullptr ? host->LogonPath(account) : ZnUniString();
  const ZnUniString logonScript = host != nullptr ? host->LogonScript(account) : ZnUniString();

  info.logon(Never());
  info.logoff(Never());
  info.kickoff(Never());
  info.pass_last_change(Never());
  info.pass_can_change(Never());
  info.pass_must_change(Never());

  // One body and one header serve all strings in turn, so each pair is stored before the next
  // PutInString refills them.
  Unistr2 body;
  Unihdr header;
  PutInString(account, body, header);
  info.username(body);
  info.username_hdr(header);
  PutInString(fullName, body, header);
  info.user_fullname(body);
  info.user_fullname_hdr(header);
  PutInString(logonScript, body, header);
  info.logon_script(body);
  info.logon_script_hdr(header);
  PutInString(profilePath, body, header);
  info.profile_path(body);
  info.profile_path_hdr(header);
  PutInString(homeDir, body, header);
  info.home_dir(body);
  info.home_dir_hdr(header);
  PutInString(homeDrive, body, header);
  info.home_dirdrive(body);
  info.home_dirdrive_hdr(header);
  PutInString(server, body, header);
  info.server(body);
  info.server_hdr(header);
  PutInString(domain, body, header);
  info.domain(body);
  info.domain_hdr(header);

  info.logon_count = 0;
  info.bad_pw_count = 0;
  info.user_rid = userRid;
  info.group_rid = groupRid;
  info.groups_ptr = 1;
  info.user_flags = 0x00000020;
  info.user_session_key(Zeros(16));
  info.dom_sid_ptr = 4;
  info.unk3(Zeros(40));

  // Must come before the counts are taken, as it appends one more group.
  SecondaryGroups(groups, unixName);
  info.num_groups = info.group_max_count = static_cast<uint32_t>(groups.size());
  info.group_info(groups);

  const Domsid2 sid = ZnDomainInfo::DomainSID();
  info.sid_max_count = sid.subauth_count();
  info.dom_sid(sid);
  info.Pack();
  return true;
}

void ZnRPCNetrPipe::SecondaryGroups(std::vector<Gid>& groups, const ZnUniString& unixName) {
  ZnDList<ZnUniString> values(10);
  ZnSMBConfig::GetValue(ZnUniString("smbserver/server/netlogon/ntadminprivs"), values, 1, 999);
  ZnDList<ZnUniString> subjects(1);
  subjects.Insert(unixName);
  ZnDList<int> result(10);
  // The result length is tested before its first member is read. With no configured list, no
  // match, or a first result other than 1, the user gets 513.
  const bool admin = values.Length() != 0 && ZnSMBConfig::Match(values, subjects, result, ':', false) != 0 &&
                     result.Length() != 0 && *Member(0, result) == 1;
  groups.emplace_back(admin ? 512 : 513, 7);
}
