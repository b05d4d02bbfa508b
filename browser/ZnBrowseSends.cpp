/*
 * Builds browse datagrams as ZnBrowseSend values, ready for ZnBrowsePort::Send; nothing is sent
 * here. Each builder fills the packet first and then the NetBIOS source and destination around it.
 * The announcements and the election request keep the default broadcast on the workgroup's subnet,
 * while the backup list reply is addressed to a single host.
 */
#include "browser/ZnBrowseSends.h"

#include <vector>

#include "browser/ZnBrowseFiles.h"
#include "browser/ZnElection.h"
#include "browser/ZnMasterBrowserCore.h"

ZnUniString ZnBrowseStandInName(const ZnBrowsePort& port, const ZnBrowseGroup& w) {
  const std::vector<ZnBrowseSubnet> subnets = port.Subnets();
  // Stays -1 when the workgroup's subnet is not among the port's subnets, and is passed on as
  // such. The name therefore depends on the order in which Subnets() lists them.
  int index = -1;
  for (size_t i = 0; i < subnets.size(); ++i) {
    if (subnets[i] == w.subnet) {
      index = static_cast<int>(i);
      break;
    }
  }
  return ZnPseudoServerName(w.name, index);
}

ZnBrowseSend ZnHostAnnouncement(const ZnBrowseGroup& w, const ZnUniString& name, const ZnUniString& comment,
                                uint32_t type, uint8_t updateCount, uint32_t periodicityMs, uint8_t osMajor,
                                uint8_t osMinor) {
  ZnBrowseSend out;
  ZnNamingBrowsePacket& p = out.packet;
  p.opcode(ZnNamingBrowsePacket::kHostAnnouncement);
  p.update_count(updateCount);
  p.periodicity(periodicityMs);
  p.name(ZnBrowseName(ZnBrowseBytes(ZnBrowseGroupName(name))));
  p.os_major(osMajor);
  p.os_minor(osMinor);
  p.server_type(type);
  p.browser_version(ZnElection::kBrowserVersion);
  p.signature(kBrowseSignature);
  // Cut on a copy, since the caller's comment is const; a comment exactly at the limit goes out
  // whole.
  ZnUniString cut = comment;
  if (cut.Length() > kBrowseCommentLimit) cut.Truncate(kBrowseCommentLimit);
  p.comment(ZnBrowseString(ZnBrowseBytes(cut)));
  out.sourceName = name;
  out.sourceType = 0x20;
  out.destName = w.name;
  out.destType = 0x1D;
  out.destGroup = false;
  out.subnet = w.subnet;
  return out;
}

ZnBrowseSend ZnWorkgroupAnnouncement(const ZnBrowseGroup& w, const ZnUniString& source, uint8_t sourceType,
                                     uint32_t serverType, uint8_t updateCount, uint32_t minutes) {
  ZnBrowseSend out;
  ZnNamingBrowsePacket& p = out.packet;
  p.opcode(ZnNamingBrowsePacket::kWorkgroupAnnouncement);
  p.update_count(updateCount);
  // The packet field is in milliseconds: 12 minutes become 720000. Above 71582 minutes the 32-bit
  // product would wrap.
  p.periodicity(minutes * 60000);
  p.workgroup_name(ZnBrowseName(ZnBrowseBytes(w.name)));
  p.os_major(3);
  p.os_minor(0);
  p.server_type(serverType);
  p.group_extra(0);
  p.masterbrowser_name(ZnBrowseString(ZnBrowseBytes(ZnBrowseGroupName(source))));
  out.sourceName = source;
  out.sourceType = sourceType;
  out.destName = ZnMasterBrowserCore::BrowserGroupText();
  out.destType = 0x01;
  out.destGroup = true;
  out.subnet = w.subnet;
  return out;
}

// The source appears twice, as the packet's master browser name and as the datagram's sender.
ZnBrowseSend ZnElectionRequest(const ZnBrowseGroup& w, const ZnUniString& source, uint8_t version, uint32_t criteria,
                               uint32_t uptime) {
  ZnBrowseSend out;
  ZnNamingBrowsePacket& p = out.packet;
  p.opcode(ZnNamingBrowsePacket::kElectionRequest);
  p.election_version(version);
  p.criteria(criteria);
  p.uptime(uptime);
  p.masterbrowser_name(ZnBrowseString(ZnBrowseBytes(ZnBrowseGroupName(source))));
  out.sourceName = source;
  out.sourceType = 0x20;
  out.destName = w.name;
  out.destType = 0x1E;
  out.destGroup = true;
  out.subnet = w.subnet;
  return out;
}

// Source and destination of the request are swapped, so the reply comes from the very name and
// type that was asked. in.packet must not be null.
ZnBrowseSend ZnBackupListReply(const ZnBrowseIncoming& in, const ZnUniString& server) {
  ZnBrowseSend out;
  out.packet.opcode(ZnNamingBrowsePacket::kBackupListResponse);
  out.packet.backup_count(1);
  // The request's token is echoed so that the asker can match the reply to its request.
  out.packet.backup_token(in.packet->request_token());
  out.packet.backup_servers(ZnBrowseString(ZnBrowseBytes(server)));
  out.sourceName = in.destName;
  out.sourceType = in.destType;
  out.destName = in.sourceName;
  out.destType = in.sourceType;
  out.destGroup = false;
  out.broadcast = false;
  // Uses the address the request really came from, not the one its header names.
  out.to = in.sender;
  out.subnet = in.subnet;
  out.id = in.id;
  return out;
}
