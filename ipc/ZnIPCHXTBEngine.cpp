/*
 * Answers the binary administration requests that arrive on the pipe. Answer waits until a packet
 * is whole and hands it to Run, which finds the command's row, checks the caller, takes on an
 * identity where the row asks for one and decodes the arguments before it calls a method of
 * Commands. That method adds records to a Reply, whose strings are only noted until Finish places
 * them after the last record. Answer then puts the header, the params and the data together.
 * Session data comes through Services, some of whose methods are defined at the top.
 */
#include "ipc/ZnIPCHXTBEngine.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <initializer_list>

#include "config/ZnSMBConfig.h"
#include "foundation/ZnCodesetConverter.h"
#include "foundation/ZnEndian.h"
#include "foundation/ZnFileDump.h"
#include "foundation/ZnLanManStrings.h"
#include "foundation/ZnPacket.h"
#include "foundation/ZnSmbEncoding.h"
#include "foundation/ZnTrans2Buffer.h"
#include "ipc/ZnIPCHXTBRecords.h"
#include "netbios/ZnBrowseList.h"
#include "netbios/ZnWINSDump.h"
#include "system/ZnFile.h"
#include "system/ZnSysInfo.h"
#include "system/ZnUserDatabase.h"

namespace ZnHXTB {

bool Services::ListDirectory(const std::string& path, std::vector<std::string>& names) {
  // On failure errno is still that of opendir, which ListUnixFiles turns into its result. The
  // names are appended as read, "." and ".." included.
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  return true;
}

ZnDList<ZnUniString> Services::Substitutions() { return ZnSMBConfig::substitutions; }

bool Services::Interfaces(std::vector<ZnNetworkInterface>& out) {
  ZnDList<ZnNetworkInterface>* list = nullptr;
  if (!ZnGetNetworkInterfaces(true, list) || list == nullptr) return false;
  for (ZnDListIterator<ZnNetworkInterface> it(*list); it++;) out.push_back(*it.Current());
  return true;
}

ZnUniString Services::NamingDirectory() {
  ZnUniString directory;
  // An unset directory comes back empty, which ListWorkgroups and ListWins answer with a listing
  // of no items.
  if (ZnSMBConfig::GetValue(ZnUniString("smbserver/netbios/ip/naming/dir"), directory) != 1) return ZnUniString();
  return directory;
}

uint32_t Services::Now() { return static_cast<uint32_t>(::time(nullptr)); }

namespace {

uint32_t Utf8Size(const ZnUniString& text) { return text.AsEncoding(kUTF8, 0).Length() + 1; }

std::string Utf8(const ZnUniString& text) {
  const ZnByteBuffer bytes = text.AsEncoding(kUTF8, 0);
  return std::string(reinterpret_cast<const char*>(bytes.Data()), bytes.Length());
}

ZnUniString FromUtf8(const std::string& text) {
  return ZnUniString::CreateFrom(text.data(), static_cast<unsigned int>(text.size()), kUTF8, 0);
}

// The reply's two blocks while a command builds them, and the strings it
// noted for the data block's string area.
class Reply {
 public:
  explicit Reply(uint32_t room) : room_(room) {}
  ZnTrans2Buffer params;
  ZnTrans2Buffer data;

  // Appends the record with its strings in slot order; false when its level
  // has no layout.
  template <class R>
  bool Add(R& record, std::initializer_list<ZnUniString> strings) {
    const uint32_t size = record.HowBig();
    if (size == 0) return false;
    // Slot positions count from the start of their record, so the base makes them offsets into the
    // whole data block: a slot at 4 in a record placed at 40 is noted as 44.
    const uint32_t base = data.Length();
    data.Append(record.Where(), size);
    auto text = strings.begin();
    for (uint32_t slot : record.SlotPositions()) {
      positions_.Insert(base + slot);
      // Slots beyond the given strings get an empty one, which keeps strings_ and positions_ the
      // same length and in the same order for FillInOffsets.
      const ZnUniString value = text != strings.end() ? *text++ : ZnUniString();
      stringBytes_ += Utf8Size(value);
      strings_.Insert(value);
    }
    return true;
  }
  // Whether one more record with these strings keeps the reply within its
  // room.
  template <class R>
  bool Fits(R& record, std::initializer_list<ZnUniString> strings) const {
    // Counts the reply as it will be sent: header, the count in params, records so far, noted
    // strings and the new record. The sum is 64 bits wide so that large sizes cannot wrap below
    // the room.
    uint64_t size = kHeaderSize + 4 + uint64_t{data.Length()} + stringBytes_ + record.HowBig();
    for (const ZnUniString& text : strings) size += Utf8Size(text);
    return size <= room_;
  }
  uint32_t Room() const { return room_; }
  // Must follow the last Add: the strings go behind the records, and a later record would land
  // after them.
  void Finish() { FillInOffsets(data, strings_, positions_, kUTF8); }
  void Count(uint32_t n) {
    HXTBParamsOut out;
    out.count(n);
    params.Append(out.Where(), out.HowBig());
  }

 private:
  uint32_t room_;
  uint64_t stringBytes_ = 0;
  ZnDList<ZnUniString> strings_{10};
  ZnDList<unsigned int> positions_{10};
};

struct Request {
  uint32_t id, command, paramlen, datalen;
  const unsigned char* params;
  const unsigned char* data;
};

// Errors other than a refusal for lack of rights, such as ENOENT, are reported as a bad argument.
uint32_t ErrnoToResult(int error) { return error == EPERM || error == EACCES ? kAccessDenied : kBadArgument; }

// A NetBIOS name printable: letters, digits, punctuation and blanks kept,
// anything else and the type as <XX>.
ZnUniString PrettiestName(const ZnCString& padded, uint8_t type) {
  std::string text;
  char hex[8];
  const ZnUniString name = ZnUniString::CreateFrom(padded.Data(), padded.Length(), ZnSmbEncoding::netbiosname,
                                                   ZnSmbEncoding::netbiosnameopt);
  for (uint32_t i = 0; i < name.Length(); ++i) {
    const uint32_t c = name.CharAt(i);
    // The range test comes first because isalnum and ispunct are defined only for unsigned char
    // values and EOF.
    if (c < 0x80 && (std::isalnum(static_cast<int>(c)) != 0 || std::ispunct(static_cast<int>(c)) != 0 || c == ' ')) {
      text.push_back(static_cast<char>(c));
    } else {
      std::snprintf(hex, sizeof(hex), "<%02X>", static_cast<unsigned>(c));
      text += hex;
    }
  }
  // The type is put last: a name SRV with type 0x20 ends in "<20>", and padding blanks before it
  // are kept.
  std::snprintf(hex, sizeof(hex), "<%02X>", static_cast<unsigned>(type));
  text += hex;
  return FromUtf8(text);
}

ZnUniString FromNetBIOS(const ZnCString& text) {
  return ZnUniString::CreateFrom(text.Data(), text.Length(), ZnSmbEncoding::netbiosname, ZnSmbEncoding::netbiosnameopt);
}

// "\\server\share[\path]": the share and the path with its leading
// backslash; false when the form is wrong.
bool ParseUnc(const ZnUniString& unc, ZnUniString& share, ZnUniString& path) {
  // For "\\srv\pub\a\b" end and start are 5 and next is 9, giving share "pub" and path "\a\b";
  // "\\srv\pub" leaves the path empty. The server name must not be empty but is otherwise ignored.
  // An empty share name is refused as well.
  const uint32_t n = unc.Length();
  if (n < 3 || unc.CharAt(0) != '\\' || unc.CharAt(1) != '\\') return false;
  uint32_t end = 2;
  while (end < n && unc.CharAt(end) != '\\') ++end;
  if (end == n || end == 2) return false;
  const uint32_t start = end;  // the share's backslash
  if (n - start < 2) return false;
  uint32_t next = start + 1;
  while (next < n && unc.CharAt(next) != '\\') ++next;
  if (next == start + 1) return false;
  share = unc.SubString(start + 1, next - start - 1);
  path = next < n ? unc.SubString(next, n - next) : ZnUniString();
  return true;
}

// Lives for one request. In the listings a full reply is no error: the loop ends and the items
// already added are sent with their count. An item whose level has no layout fails the command.
class Commands {
 public:
  Commands(Services& services, Reply& reply) : s_(services), r_(reply) {}

  uint32_t ListUsers(uint32_t maximum, uint32_t level) {
    ZnUserDatabaseIterator it;
    uint32_t n = 0;
    while (n < maximum && it++) {
      const auto entry = it.Current();
      HXTBUserItem item(level);
      item.uid(entry.UserNumber());
      item.gid(entry.GroupNumber());
      const Step step = Item(item, {entry.Name(), entry.Comment(), entry.HomeDirectory(), entry.Shell()});
      if (step == kNoLayout) return kFailed;
      if (step == kFull) break;
      ++n;
    }
    return Listed(n);
  }

  uint32_t ListGroups(uint32_t maximum, uint32_t level) {
    ZnGroupDatabaseIterator it;
    uint32_t n = 0;
    while (n < maximum && it++) {
      const auto entry = it.Current();
      ZnUniString members;
      ZnDList<ZnUniString> names = entry.Members();
      for (ZnDListIterator<ZnUniString> m(names); m++;) {
        // Members are joined with commas and no blanks, as in "root,bin"; a group without members
        // gives an empty string.
        if (members.Length() != 0) members.Append(',');
        members = members + *m.Current();
      }
      HXTBGroupItem item(level);
      item.gid(entry.GroupNumber());
      const Step step = Item(item, {entry.Name(), members});
      if (step == kNoLayout) return kFailed;
      if (step == kFull) break;
      ++n;
    }
    return Listed(n);
  }

  uint32_t ListWinUsers(uint32_t maximum, uint32_t level) {
    ZnDList<ZnUniString> names(10);
    // A failed listing may have left names behind, so the list is emptied and the reply says 0
    // items.
    if (!s_.AuthfileList(names)) names.Flush();
    uint32_t n = 0;
    for (ZnDListIterator<ZnUniString> it(names); n < maximum && it++;) {
      HXTBWinUserItem item(level);
      const Step step = Item(item, {*it.Current()});
      if (step == kNoLayout) return kFailed;
      if (step == kFull) break;
      ++n;
    }
    return Listed(n);
  }

  uint32_t ListSubst(uint32_t maximum, uint32_t level) {
    ZnDList<ZnUniString> table = s_.Substitutions();
    uint32_t n = 0;
    for (ZnDListIterator<ZnUniString> it(table); n < maximum && it++;) {
      // The table is flat, with each token followed by its value, so one item takes two steps of
      // the iterator. The token is copied before the second step, and a last token without a value
      // is dropped.
      const ZnUniString token = *it.Current();
      if (!it++) break;
      HXTBSubstItem item(level);
      const Step step = Item(item, {token, *it.Current()});
      if (step == kNoLayout) return Refused(n + 1);
      if (step == kFull) break;
      ++n;
    }
    return Listed(n);
  }

  // Runs as the caller: the interface query needs no privilege.
  uint32_t ListInterfaces(uint32_t maximum, uint32_t level) {
    std::vector<ZnNetworkInterface> interfaces;
    if (!s_.Interfaces(interfaces)) return Refused(0);
    uint32_t n = 0;
    for (const ZnNetworkInterface& i : interfaces) {
      if (n >= maximum) break;
      HXTBInterfaceItem item(level);
      item.up(i.IsUp() ? 1 : 0);
      item.broadcastvalid(i.IsBroadcastValid() ? 1 : 0);
      item.loopback(i.IsLoopback() ? 1 : 0);
      item.pointtopoint(i.IsPointToPoint() ? 1 : 0);
      item.running(i.IsRunning() ? 1 : 0);
      item.isprivate(i.IsPrivate() ? 1 : 0);
      item.uniqueaddress(i.IsUniqueAddress() ? 1 : 0);
      const Step step = Item(
          item, {i.Name(), i.Address().AsString(false), i.Netmask().AsString(false), i.Broadcast().AsString(false)});
      if (step == kNoLayout) return Refused(n + 1);
      if (step == kFull) break;
      ++n;
    }
    return Listed(n);
  }

  uint32_t ListWorkgroups(uint32_t maximum, uint32_t level) {
    const ZnUniString directory = s_.NamingDirectory();
    ZnBrowseListDump list;
    if (directory.Length() == 0 ||
        BrowseListIn(directory, ZnUniString("all_the_workgroups"), list, kBrowseWorkgroups, 7) != 1)
      return Listed(0);
    uint32_t n = 0;
    for (ZnDListIterator<ZnBrowseEntryDump> it(list.entries()); n < maximum && it++;) {
      ZnBrowseEntryDump& entry = *it.Current();
      HXTBWorkgroupItem item(level);
      item.expiry(entry.expiry());
      const ZnUniString subnet =
          entry.ipaddress().AsString(false) + ZnUniString("/") + ZnUniString(std::to_string(entry.subnet()).c_str());
      const Step step = Item(item, {FromNetBIOS(entry.name().Value()), subnet});
      if (step == kNoLayout) return Refused(n + 1);
      if (step == kFull) break;
      ++n;
    }
    return Listed(n);
  }

  uint32_t ListWins(uint32_t maximum, uint32_t level) {
    const ZnUniString directory = s_.NamingDirectory();
    if (directory.Length() == 0) return Listed(0);
    ZnFileDump file(directory + ZnUniString("/winsdbase"));
    ZnPacket bytes;
    bool read = false;
    // Up to three reads are tried; if none succeeds the client gets an empty listing, not an
    // error.
    for (int attempt = 0; attempt < 3 && !read; ++attempt) read = file.Undump(bytes);
    if (!read) return Listed(0);
    ZnWINSDatabaseDump database(bytes);
    if (!database.IsValid()) return Listed(0);
    const uint32_t now = s_.Now();
    uint32_t n = 0;
    for (ZnDListIterator<ZnWINSEntryDump> it(database.entries()); it++;) {
      if (n >= maximum) break;
      ZnWINSEntryDump& entry = *it.Current();
      // This test also guards the lines below. An entry with an address makes Member(0) valid, and
      // a time not below now keeps the subtraction from wrapping: time 1000 at now 940 gives 60
      // seconds left, and time equal to now gives 0. Skipped entries do not count towards the
      // maximum.
      if (entry.IsStatic() || entry.time() < now || entry.addresses().Length() == 0) continue;
      HXTBWinsRecordItem item(level);
      item.group(entry.group());
      item.nodetype(entry.nodetype());
      item.address(Member(0, entry.addresses())->AsUint32());
      item.secondsleft(entry.time() - now);
      const Step step = Item(item, {PrettiestName(entry.name().Value(), entry.type())});
      if (step == kNoLayout) return Refused(n + 1);
      if (step == kFull) break;
      ++n;
    }
    return Listed(n);
  }

  uint32_t HostInfo(uint32_t level) {
    HXTBHostInfo info(level);
    // Strings fill the slots by position, so their order must be that of the record's layout.
    if (!r_.Add(info, {ZnSysInfoHostName(), ZnSysInfoHardware(), ZnSysInfoProcessor(), ZnSysInfoOSRelease(),
                       ZnSysInfoOSVersion(), ZnUniString("Ryk Quillfen"), ZnUniString("3.00.925")}))
      return kFailed;
    r_.Finish();
    return kDone;
  }

  uint32_t SessionInfo(uint32_t level) {
    const Caller caller = s_.SessionCaller();
    HXTBSessionInfo info(level);
    info.authenticated(caller.passwordAccepted ? 1 : 0);
    bool made = false;
    // Level 2 has one more string, the SMB name, in front of the three the other branch sends.
    if (level == 2) made = r_.Add(info, {caller.smbName, caller.unixName, s_.ClientName(), s_.ClientAddress()});
    else made = r_.Add(info, {caller.unixName, s_.ClientName(), s_.ClientAddress()});
    if (!made) return kFailed;
    r_.Finish();
    return kDone;
  }

  uint32_t UserExists(uint32_t level, const ZnUniString& name) {
    HXTBUserExistsInfo info(level);
    if (!info.HasLayout()) return kFailed;
    ZnUserDatabaseIterator it;
    // Status 0 means the name was found. The record is given no strings, so it is added without a
    // Finish.
    info.status(it.Find(name) ? 0 : 1);
    r_.Add(info, {});
    return kDone;
  }

  uint32_t PasswordInfo(uint32_t level, const ZnUniString& name) {
    HXTBPasswordInfo info(level);
    if (!info.HasLayout()) return kFailed;
    info.member(s_.AuthfileMember(name) ? 1 : 0);
    r_.Add(info, {});
    return kDone;
  }

  // The level is checked before anything is changed.
  uint32_t SetPassword(uint32_t level, uint32_t mode, const unsigned char* first, const unsigned char* second,
                       const ZnUniString& name) {
    HXTBSetPasswordInfo info(level);
    if (!info.HasLayout()) return kFailed;
    const Caller caller = s_.SessionCaller();
    // 3 is what a completed change leaves, and refusals are statuses too: the command itself still
    // returns kDone. The rights are tested first: modes 2 and 3 need an administrator, or give 1,
    // and a mode outside 1 to 3 may only name the caller itself, or gives 2. Mode 1 changes
    // nothing and reports 4 for methods 0 and 3. An administrator's mode 2 falls through to
    // AuthfileWrite as forced, while a user's own change is not forced and must prove the old
    // password.
    uint32_t status = 3;
    if ((mode == 2 || mode == 3) && !(caller.passwordAccepted && s_.IsAdministrator(caller.smbName))) {
      status = 1;
    } else if (mode != 1 && mode != 2 && mode != 3 && !(name == caller.smbName)) {
      status = 2;
    } else if (mode == 1) {
      const int method = s_.AuthMethod();
      status = method == 0 || method == 3 ? 4 : 3;
    } else if (mode == 3) {
      if (!s_.AuthfileRemove(name)) status = 4;
    } else if (!s_.AuthfileWrite(name, first, second, mode == 2)) {
      status = 4;
    }
    info.status(status);
    r_.Add(info, {});
    return kDone;
  }

  uint32_t Restart(uint32_t level, uint32_t delay) {
    HXTBRestartInfo info(level);
    // Tested before the restart is asked for, so an unknown level cannot trigger one.
    if (!info.HasLayout()) return kFailed;
    const Caller caller = s_.SessionCaller();
    if (caller.passwordAccepted && s_.IsAdministrator(caller.smbName)) {
      s_.Restart(delay);
      info.status(2);
      info.delay(delay);
    } else {
      info.status(1);
    }
    r_.Add(info, {});
    return kDone;
  }

  uint32_t FileExists(uint32_t level, const ZnUniString& path) {
    ZnUniString expanded = path;
    ZnFile::PathnameExpand(expanded);
    struct stat st {};
    // 5 is kept when the stat fails for a reason other than EACCES, so a link to a missing target
    // counts as not there. EACCES becomes an error, since it leaves open whether the file exists.
    uint32_t status = 5;
    if (s_.Stat(Utf8(expanded), st) == 0) {
      status = S_ISREG(st.st_mode) ? 1 : S_ISDIR(st.st_mode) ? 2 : 4;
    } else if (errno == EACCES) {
      return kAccessDenied;
    }
    HXTBFileExistsInfo info(level);
    info.status(status);
    if (!r_.Add(info, {})) return kFailed;
    return kDone;
  }

  uint32_t ListUnixFiles(uint32_t maximum, uint32_t level, uint32_t listDirectory, const ZnUniString& path) {
    ZnUniString expandedText = path;
    ZnFile::PathnameExpand(expandedText);
    const std::string expanded = Utf8(expandedText);
    // Without listDirectory the path itself is the one item and the maximum is not applied.
    if (listDirectory == 0) {
      HXTBUnixFileItem item(level);
      if (const uint32_t result = Fill(expanded, item); result != kDone) return Refused(0, result);
      if (!item.HasLayout()) return Refused(1);
      // Only the part after the last slash is sent: "/etc/passwd" gives "passwd", and a path
      // without a slash is sent whole.
      const size_t slash = expanded.rfind('/');
      r_.Add(item, {FromUtf8(slash == std::string::npos ? expanded : expanded.substr(slash + 1))});
      return Listed(1);
    }
    std::vector<std::string> names;
    if (!s_.ListDirectory(expanded, names)) return Refused(0, ErrnoToResult(errno));
    uint32_t n = 0;
    for (const std::string& name : names) {
      if (n >= maximum) break;
      HXTBUnixFileItem item(level);
      // An entry that cannot be examined, for instance one removed since the directory was read or
      // a dangling link, is left out and the listing goes on.
      if (Fill(expanded + "/" + name, item) != kDone) continue;
      const Step step = Item(item, {FromUtf8(name)});
      if (step == kNoLayout) return Refused(n);
      if (step == kFull) break;
      ++n;
    }
    return Listed(n);
  }

  uint32_t ListSmbFiles(uint32_t maximum, uint32_t level, uint32_t listDirectory, const ZnUniString& unc) {
    ZnUniString share, path;
    if (!ParseUnc(unc, share, path)) return Refused(0, kBadArgument);
    std::vector<ShareEntry> entries;
    // Every item takes at least its record and three string terminators.
    const uint32_t fetch = listDirectory == 0 ? 1 : std::min(maximum, r_.Room() / 31 + 1);
    if (const uint32_t result = s_.ShareEntries(share, path, listDirectory != 0, fetch, entries); result != kDone)
      return Refused(0, result);
    uint32_t n = 0;
    for (const ShareEntry& entry : entries) {
      // A single entry is sent even when the maximum is 0.
      if (listDirectory != 0 && n >= maximum) break;
      HXTBSmbFileItem item(level);
      item.mode(entry.mode);
      item.uid(entry.uid);
      item.gid(entry.gid);
      const Step step = Item(item, {entry.shortName, entry.longName, entry.unixName});
      if (step == kNoLayout) return Refused(n + 1);
      if (step == kFull) break;
      ++n;
    }
    return Listed(n);
  }

  uint32_t UncToUnix(uint32_t level, const ZnUniString& unc) {
    ZnUniString share, path, unixPath;
    if (!ParseUnc(unc, share, path)) return kBadArgument;
    if (const uint32_t result = s_.ShareUnixPath(share, path, unixPath); result != kDone) return result;
    HXTBUncToUnixInfo info(level);
    if (!r_.Add(info, {unixPath})) return kFailed;
    r_.Finish();
    return kDone;
  }

 private:
  enum Step { kAdded, kFull, kNoLayout };

  // Appends one listing item unless its level has no layout or it would
  // pass the reply's room.
  template <class R>
  Step Item(R& item, std::initializer_list<ZnUniString> strings) {
    // The layout is tested first because a record without one has size 0 and Fits could accept it.
    if (!item.HasLayout()) return kNoLayout;
    if (!r_.Fits(item, strings)) return kFull;
    r_.Add(item, strings);
    return kAdded;
  }
  uint32_t Listed(uint32_t n) {
    r_.Finish();
    r_.Count(n);
    return kDone;
  }
  // A failed listing that still says how many items it made.
  uint32_t Refused(uint32_t n, uint32_t result = kFailed) {
    // Answer clears the data of a failed command but keeps its params, so this count still reaches
    // the client.
    r_.Count(n);
    return result;
  }

  // mode, uid, gid, kind, size, link of a path (of the target for a link).
  uint32_t Fill(const std::string& path, HXTBUnixFileItem& item) {
    struct stat st {};
    if (s_.LStat(path, st) != 0) return ErrnoToResult(errno);
    // LStat only serves to notice a link; Stat then overwrites st, so every field but link
    // describes the target.
    const bool link = S_ISLNK(st.st_mode);
    if (link && s_.Stat(path, st) != 0) return ErrnoToResult(errno);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    item.mode(static_cast<uint32_t>(st.st_mode));
    item.uid(static_cast<uint32_t>(st.st_uid));
    item.gid(static_cast<uint32_t>(st.st_gid));
    item.kind(S_ISREG(st.st_mode) ? 1 : S_ISDIR(st.st_mode) ? 2 : 4);
    // The field has 32 bits, so a file of 5 GiB is reported as 4294967295 bytes.
    item.size(size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size));
    item.link(link ? 1 : 0);
    return kDone;
  }

  Services& s_;
  Reply& r_;
};

// What a command's parameters decode to: its parameter words, its text,
// and for set_password the two 16-byte password blocks before the text.
struct Args {
  uint32_t w[3] = {};
  ZnUniString text;
  // Points into the request's data and is valid only while that buffer is.
  const unsigned char* blocks = nullptr;
};

// What a command's data block holds.
enum class Data { kNone, kText, kBlocksThenText };

constexpr uint32_t kPasswordBlocks = 32;

// Reads the parameter words and the data block; kDone or kBadArgument.
template <uint32_t Words, Data D = Data::kNone>
uint32_t Decode(const Request& q, Args& a) {
  static_assert(Words <= 3);
  // Missing words fail the request; bytes left over after the last word are ignored.
  ZnLEReader params(q.params, q.paramlen);
  for (uint32_t i = 0; i < Words; ++i) {
    if (!params.Read(a.w[i])) return kBadArgument;
  }
  if constexpr (D == Data::kNone) {
    return kDone;
  } else {
    const unsigned char* text = q.data;
    uint32_t textLength = q.datalen;
    if constexpr (D == Data::kBlocksThenText) {
      // This must precede the subtraction, which would wrap for shorter data. With 37 bytes the
      // blocks take 32 and the name the last 5; exactly 32 leaves an empty name.
      if (q.datalen < kPasswordBlocks) return kBadArgument;
      a.blocks = q.data;
      text += kPasswordBlocks;
      textLength -= kPasswordBlocks;
    }
    ZnCodesetConverter::ValidationInfo info;
    if (!ZnCodesetConverter::ValidateFrom(text, textLength, info, kUTF8, 0)) return kBadArgument;
    a.text = ZnUniString::CreateFrom(text, textLength, kUTF8, 0);
    // A NUL would cut the path or name short of what the client sent.
    for (uint32_t i = 0; i < a.text.Length(); ++i)
      if (a.text.CharAt(i) == 0) return kBadArgument;
    return kDone;
  }
}

// Who may run a command. noop and sessioninfo need no identity: a guest may
// ask who it is. Everything else runs as a caller whose password was
// accepted, under the identity the IPC tree holds for it: a guest may hold
// an identity on the IPC tree, and keeps the name it gave.
enum class Policy { kAnyCaller, kAcceptedCaller };

struct CommandRow {
  uint32_t code;
  const char* name;
  uint32_t (*decode)(const Request&, Args&);
  uint32_t (*handle)(Commands&, const Args&);
  Policy policy;
};

using P = Policy;
using T = Data;
// The lambdas map parameter words to arguments in wire order, which differs by command: the
// listings send the maximum first and then the level, while the other commands that take words
// start with the level. The codes have a gap at 12, so rows are searched by code and not indexed.
constexpr CommandRow kCommands[] = {
    {0, "noop", Decode<0>, [](Commands&, const Args&) -> uint32_t { return kDone; }, P::kAnyCaller},
    {1, "list_users", Decode<2>, [](Commands& c, const Args& a) { return c.ListUsers(a.w[0], a.w[1]); },
     P::kAcceptedCaller},
    {2, "list_groups", Decode<2>, [](Commands& c, const Args& a) { return c.ListGroups(a.w[0], a.w[1]); },
     P::kAcceptedCaller},
    {3, "restart", Decode<2>, [](Commands& c, const Args& a) { return c.Restart(a.w[0], a.w[1]); }, P::kAcceptedCaller},
    {4, "unc_to_unix", Decode<1, T::kText>, [](Commands& c, const Args& a) { return c.UncToUnix(a.w[0], a.text); },
     P::kAcceptedCaller},
    {5, "list_subst", Decode<2>, [](Commands& c, const Args& a) { return c.ListSubst(a.w[0], a.w[1]); },
     P::kAcceptedCaller},
    {6, "list_interfaces", Decode<2>, [](Commands& c, const Args& a) { return c.ListInterfaces(a.w[0], a.w[1]); },
     P::kAcceptedCaller},
    {7, "hostinfo", Decode<1>, [](Commands& c, const Args& a) { return c.HostInfo(a.w[0]); }, P::kAcceptedCaller},
    {8, "file_exists", Decode<1, T::kText>, [](Commands& c, const Args& a) { return c.FileExists(a.w[0], a.text); },
     P::kAcceptedCaller},
    {9, "list_smb_files", Decode<3, T::kText>,
     [](Commands& c, const Args& a) { return c.ListSmbFiles(a.w[0], a.w[1], a.w[2], a.text); }, P::kAcceptedCaller},
    {10, "list_unix_files", Decode<3, T::kText>,
     [](Commands& c, const Args& a) { return c.ListUnixFiles(a.w[0], a.w[1], a.w[2], a.text); }, P::kAcceptedCaller},
    {11, "sessioninfo", Decode<1>, [](Commands& c, const Args& a) { return c.SessionInfo(a.w[0]); }, P::kAnyCaller},
    {13, "list_workgroups", Decode<2>, [](Commands& c, const Args& a) { return c.ListWorkgroups(a.w[0], a.w[1]); },
     P::kAcceptedCaller},
    {14, "passwordinfo", Decode<1, T::kText>, [](Commands& c, const Args& a) { return c.PasswordInfo(a.w[0], a.text); },
     P::kAcceptedCaller},
    {15, "set_password", Decode<2, T::kBlocksThenText>,
     [](Commands& c, const Args& a) { return c.SetPassword(a.w[0], a.w[1], a.blocks, a.blocks + 16, a.text); },
     P::kAcceptedCaller},
    {16, "list_winusers", Decode<2>, [](Commands& c, const Args& a) { return c.ListWinUsers(a.w[0], a.w[1]); },
     P::kAcceptedCaller},
    {17, "list_wins", Decode<2>, [](Commands& c, const Args& a) { return c.ListWins(a.w[0], a.w[1]); },
     P::kAcceptedCaller},
    {18, "user_exists", Decode<1, T::kText>, [](Commands& c, const Args& a) { return c.UserExists(a.w[0], a.text); },
     P::kAcceptedCaller},
};

const CommandRow* FindCommand(uint32_t command) {
  for (const CommandRow& row : kCommands)
    if (row.code == command) return &row;
  return nullptr;
}

uint32_t Run(const Request& q, Services& services, Reply& reply) {
  const CommandRow* row = FindCommand(q.command);
  // A number the table lacks is refused as any command would be first.
  const Policy policy = row != nullptr ? row->policy : Policy::kAcceptedCaller;
  // Held until Run returns, so that decoding and the handler both work under it.
  std::unique_ptr<Services::Identity> identity;
  if (policy == Policy::kAcceptedCaller) {
    if (!services.SessionCaller().passwordAccepted) return kAccessDenied;
    identity = services.TakeIdentity();
    if (identity == nullptr) return kAccessDenied;
  }
  // Reached only by an accepted caller; others are denied above and do not learn whether the code
  // exists.
  if (row == nullptr) return kFailed;
  Args args;
  if (const uint32_t result = row->decode(q, args); result != kDone) return result;
  Commands c(services, reply);
  return row->handle(c, args);
}

}  // namespace

uint32_t Answer(const unsigned char* data, uint32_t length, uint32_t cap, uint32_t outputRoom, Services& services,
                std::vector<unsigned char>& reply) {
  // A return of 0 asks for more bytes and leaves reply untouched; otherwise the result is how many
  // bytes to drop from the input.
  if (length < kHeaderSize) return 0;
  const unsigned char* cursor = data;
  uint32_t remaining = length;
  // Reading the header moves cursor past it, which is why the params start at cursor below.
  const HXTBPacketHeaderIn in(cursor, remaining);
  Request q{in.id(), in.code(), in.paramlen(), in.datalen(), nullptr, nullptr};
  // Both lengths come from the client, and 64 bits keep their sum from wrapping to a small total:
  // 0xFFFFFFFF plus 1 would be 0 in 32 bits.
  const uint64_t total = uint64_t{kHeaderSize} + q.paramlen + q.datalen;
  uint32_t result = kBadArgument;
  Reply built(outputRoom);
  uint32_t consumed = length;
  // This test must come before the next one, or a packet larger than cap would be waited for
  // without end. The whole input is consumed and the client gets kBadArgument.
  if (total > cap) {
    // It can never arrive whole: drop what came.
  } else if (total > length) {
    return 0;
  } else {
    // Only this packet is consumed, so bytes of a following one stay for the next call.
    consumed = static_cast<uint32_t>(total);
    q.params = cursor;
    q.data = q.params + q.paramlen;
    result = Run(q, services, built);
  }
  // A command may have added records before it failed, and they lack their string offsets.
  if (result != kDone) built.data.Clear();
  HXTBPacketHeaderOut out;
  out.id(q.id);
  out.code(result);
  out.paramlen(built.params.Length());
  out.datalen(built.data.Length());
  reply.assign(out.Where(), out.Where() + out.HowBig());
  reply.insert(reply.end(), built.params.Data(), built.params.Data() + built.params.Length());
  reply.insert(reply.end(), built.data.Data(), built.data.Data() + built.data.Length());
  return consumed;
}

}  // namespace ZnHXTB
