#include "ipc/ZnIPCHXTBEngine.h"

#include <dirent.h>

#include <array>
#include <cerrno>
#include <initializer_list>

#include "foundation/ZnCodesetConverter.h"
#include "foundation/ZnLanManStrings.h"
#include "foundation/ZnTrans2Buffer.h"
#include "system/ZnFile.h"
#include "system/ZnSysInfo.h"
#include "system/ZnUserDatabase.h"

namespace ZnHXTB {

bool Services::ListDirectory(const std::string& path, std::vector<std::string>& names) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  return true;
}

namespace {

constexpr unsigned int kUTF8 = 46;

// A reply record: its fields at one level, 'n' a number and 's' a string
// slot, in wire order; every field is 4 bytes. Levels without a layout give
// an empty record.
struct Form {
  uint32_t level;
  const char* fields;
};

struct Layout {
  std::initializer_list<Form> forms;
  const char* At(uint32_t level) const {
    for (const Form& form : forms)
      if (form.level == level) return form.fields;
    return nullptr;
  }
};

const Layout kHostInfo{{{1, "sssssss"}}};
const Layout kSessionInfo{{{1, "nsss"}, {2, "nssss"}}};
const Layout kUserItem{{{1, "snnsss"}}};
const Layout kGroupItem{{{1, "nss"}}};
const Layout kWinUserItem{{{1, "s"}}};
const Layout kUserExistsInfo{{{1, "n"}}};
const Layout kPasswordInfo{{{1, "nnn"}}};
const Layout kSetPasswordInfo{{{1, "n"}}};
const Layout kRestartInfo{{{1, "nn"}}};
const Layout kUnixFileItem{{{1, "nnnnnns"}}};
const Layout kFileExistsInfo{{{1, "n"}}};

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

  // Appends the record at the level with its numbers and strings in slot
  // order; false when the level has no layout.
  bool Add(const Layout& layout, uint32_t level, std::initializer_list<uint32_t> numbers,
           std::initializer_list<ZnUniString> strings) {
    const char* fields = layout.At(level);
    if (fields == nullptr) return false;
    const uint32_t base = data.Length();
    auto number = numbers.begin();
    auto text = strings.begin();
    for (uint32_t i = 0; fields[i] != 0; ++i) {
      if (fields[i] == 's') {
        positions_.Insert(base + 4 * i);
        strings_.Insert(text != strings.end() ? *text++ : ZnUniString());
        data.AppendUint32(0);
      } else {
        data.AppendUint32(number != numbers.end() ? *number++ : 0);
      }
    }
    return true;
  }
  // Whether one more record of the layout with these strings keeps the
  // reply within its room.
  bool Fits(const Layout& layout, uint32_t level, std::initializer_list<ZnUniString> strings) const {
    const char* fields = layout.At(level);
    uint64_t size = kHeaderSize + 4 + uint64_t{data.Length()} + stringBytes_;
    if (fields != nullptr) size += 4 * std::char_traits<char>::length(fields);
    for (const ZnUniString& text : strings) size += Utf8Size(text);
    return size <= room_;
  }
  void Note(std::initializer_list<ZnUniString> strings) {
    for (const ZnUniString& text : strings) stringBytes_ += Utf8Size(text);
  }
  void Finish() { FillInOffsets(data, strings_, positions_, kUTF8); }
  void Count(uint32_t n) { params.AppendUint32(n); }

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

uint32_t Get32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void Put32(std::vector<unsigned char>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

uint32_t ErrnoToResult(int error) { return error == EPERM || error == EACCES ? kAccessDenied : kBadArgument; }

class Commands {
public:
  Commands(Services& services, Reply& reply) : s_(services), r_(reply) {}

  uint32_t ListUsers(uint32_t maximum, uint32_t level) {
    ZnUserDatabaseIterator it;
    uint32_t n = 0;
    while (n < maximum && it++) {
      const auto entry = it.Current();
      const std::initializer_list<ZnUniString> texts{entry.Name(), entry.Comment(), entry.HomeDirectory(),
                                                     entry.Shell()};
      if (kUserItem.At(level) == nullptr) return kFailed;
      if (!r_.Fits(kUserItem, level, texts)) break;
      r_.Add(kUserItem, level, {entry.UserNumber(), entry.GroupNumber()}, texts);
      r_.Note(texts);
      ++n;
    }
    r_.Finish();
    r_.Count(n);
    return kDone;
  }

  uint32_t ListGroups(uint32_t maximum, uint32_t level) {
    ZnGroupDatabaseIterator it;
    uint32_t n = 0;
    while (n < maximum && it++) {
      const auto entry = it.Current();
      ZnUniString members;
      ZnDList<ZnUniString> names = entry.Members();
      for (ZnDListIterator<ZnUniString> m(names); m++;) {
        if (members.Length() != 0) members.Append(',');
        members = members + *m.Current();
      }
      const std::initializer_list<ZnUniString> texts{entry.Name(), members};
      if (kGroupItem.At(level) == nullptr) return kFailed;
      if (!r_.Fits(kGroupItem, level, texts)) break;
      r_.Add(kGroupItem, level, {entry.GroupNumber()}, texts);
      r_.Note(texts);
      ++n;
    }
    r_.Finish();
    r_.Count(n);
    return kDone;
  }

  uint32_t ListWinUsers(uint32_t maximum, uint32_t level) {
    ZnDList<ZnUniString> names(10);
    if (!s_.AuthfileList(names)) names.Flush();
    uint32_t n = 0;
    for (ZnDListIterator<ZnUniString> it(names); n < maximum && it++;) {
      const ZnUniString name = *it.Current();
      if (kWinUserItem.At(level) == nullptr) return kFailed;
      if (!r_.Fits(kWinUserItem, level, {name})) break;
      r_.Add(kWinUserItem, level, {}, {name});
      r_.Note({name});
      ++n;
    }
    r_.Finish();
    r_.Count(n);
    return kDone;
  }

  uint32_t HostInfo(uint32_t level) {
    if (!r_.Add(kHostInfo, level, {},
                {ZnSysInfoHostName(), ZnSysInfoHardware(), ZnSysInfoProcessor(), ZnSysInfoOSRelease(),
                 ZnSysInfoOSVersion(), ZnUniString("Ryk Quillfen"), ZnUniString("3.00.925")}))
      return kFailed;
    r_.Finish();
    return kDone;
  }

  uint32_t SessionInfo(uint32_t level) {
    const Caller caller = s_.SessionCaller();
    const uint32_t authenticated = caller.passwordAccepted ? 1 : 0;
    bool made = false;
    if (level == 2)
      made = r_.Add(kSessionInfo, level, {authenticated},
                    {caller.smbName, caller.unixName, s_.ClientName(), s_.ClientAddress()});
    else
      made = r_.Add(kSessionInfo, level, {authenticated}, {caller.unixName, s_.ClientName(), s_.ClientAddress()});
    if (!made) return kFailed;
    r_.Finish();
    return kDone;
  }

  uint32_t UserExists(uint32_t level, const ZnUniString& name) {
    if (kUserExistsInfo.At(level) == nullptr) return kFailed;
    ZnUserDatabaseIterator it;
    r_.Add(kUserExistsInfo, level, {it.Find(name) ? 0u : 1u}, {});
    return kDone;
  }

  uint32_t PasswordInfo(uint32_t level, const ZnUniString& name) {
    if (kPasswordInfo.At(level) == nullptr) return kFailed;
    r_.Add(kPasswordInfo, level, {s_.AuthfileMember(name) ? 1u : 0u, 0, 0}, {});
    return kDone;
  }

  // The level is checked before anything is changed.
  uint32_t SetPassword(uint32_t level, uint32_t mode, const unsigned char* first, const unsigned char* second,
                       const ZnUniString& name) {
    if (kSetPasswordInfo.At(level) == nullptr) return kFailed;
    const Caller caller = s_.SessionCaller();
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
    r_.Add(kSetPasswordInfo, level, {status}, {});
    return kDone;
  }

  uint32_t Restart(uint32_t level, uint32_t delay) {
    if (kRestartInfo.At(level) == nullptr) return kFailed;
    const Caller caller = s_.SessionCaller();
    if (caller.passwordAccepted && s_.IsAdministrator(caller.smbName)) {
      s_.Restart(delay);
      r_.Add(kRestartInfo, level, {2, delay}, {});
    } else {
      r_.Add(kRestartInfo, level, {1, 0}, {});
    }
    return kDone;
  }

  uint32_t FileExists(uint32_t level, const ZnUniString& path) {
    ZnUniString expanded = path;
    ZnFile::PathnameExpand(expanded);
    struct stat st {};
    uint32_t status = 5;
    if (s_.Stat(Utf8(expanded), st) == 0) {
      status = S_ISREG(st.st_mode) ? 1 : S_ISDIR(st.st_mode) ? 2 : 4;
    } else if (errno == EPERM || errno == EACCES) {
      return kAccessDenied;
    }
    if (!r_.Add(kFileExistsInfo, level, {status}, {})) return kFailed;
    return kDone;
  }

  uint32_t ListUnixFiles(uint32_t maximum, uint32_t level, uint32_t listDirectory, const ZnUniString& path) {
    ZnUniString expandedText = path;
    ZnFile::PathnameExpand(expandedText);
    const std::string expanded = Utf8(expandedText);
    uint32_t n = 0;
    if (listDirectory != 0) {
      std::vector<std::string> names;
      if (!s_.ListDirectory(expanded, names)) {
        const uint32_t result = ErrnoToResult(errno);
        r_.Count(0);
        return result;
      }
      for (const std::string& name : names) {
        if (n >= maximum) break;
        std::array<uint32_t, 6> item{};
        if (Fill(expanded + "/" + name, item) != kDone) continue;
        const ZnUniString text = FromUtf8(name);
        if (kUnixFileItem.At(level) == nullptr) {
          r_.Count(n);
          return kFailed;
        }
        if (!r_.Fits(kUnixFileItem, level, {text})) break;
        r_.Add(kUnixFileItem, level, {item[0], item[1], item[2], item[3], item[4], item[5]}, {text});
        r_.Note({text});
        ++n;
      }
    } else {
      std::array<uint32_t, 6> item{};
      if (const uint32_t result = Fill(expanded, item); result != kDone) {
        r_.Count(0);
        return result;
      }
      if (kUnixFileItem.At(level) == nullptr) {
        r_.Count(1);
        return kFailed;
      }
      const size_t slash = expanded.rfind('/');
      const ZnUniString text = FromUtf8(slash == std::string::npos ? expanded : expanded.substr(slash + 1));
      r_.Add(kUnixFileItem, level, {item[0], item[1], item[2], item[3], item[4], item[5]}, {text});
      n = 1;
    }
    r_.Finish();
    r_.Count(n);
    return kDone;
  }

private:
  // mode, uid, gid, kind, size, link of a path (of the target for a link).
  uint32_t Fill(const std::string& path, std::array<uint32_t, 6>& item) {
    struct stat st {};
    if (s_.LStat(path, st) != 0) return ErrnoToResult(errno);
    const bool link = S_ISLNK(st.st_mode);
    if (link && s_.Stat(path, st) != 0) return ErrnoToResult(errno);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    item = {static_cast<uint32_t>(st.st_mode), static_cast<uint32_t>(st.st_uid), static_cast<uint32_t>(st.st_gid),
            S_ISREG(st.st_mode) ? 1u : S_ISDIR(st.st_mode) ? 2u : 4u,
            size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size), link ? 1u : 0u};
    return kDone;
  }

  Services& s_;
  Reply& r_;
};

// The parameter words a command reads, and whether it takes a string.
struct CommandForm {
  uint32_t command;
  uint32_t words;
  bool text;
};

constexpr CommandForm kCommands[] = {
    {0, 0, false},  {1, 2, false}, {2, 2, false}, {3, 2, false},  {7, 1, false},  {8, 1, true},  {10, 3, true},
    {11, 1, false}, {14, 1, true}, {15, 2, true}, {16, 2, false}, {18, 1, true},
};

const CommandForm* FindCommand(uint32_t command) {
  for (const CommandForm& form : kCommands)
    if (form.command == command) return &form;
  return nullptr;
}

uint32_t Run(const Request& q, Services& services, Reply& reply) {
  const CommandForm* form = FindCommand(q.command);
  // noop and sessioninfo need no identity: a guest may ask who it is.
  const bool open = q.command == 0 || q.command == 11;
  std::unique_ptr<Services::Identity> identity;
  if (!open) {
    identity = services.TakeIdentity();
    if (identity == nullptr) return kAccessDenied;
  }
  if (form == nullptr) return kFailed;
  if (q.paramlen < 4 * form->words) return kBadArgument;
  uint32_t w[3] = {};
  for (uint32_t i = 0; i < form->words; ++i) w[i] = Get32(q.params + 4 * i);
  const unsigned char* text = q.data;
  uint32_t textLength = q.datalen;
  if (q.command == 15) {
    if (q.datalen < 32) return kBadArgument;
    text += 32;
    textLength -= 32;
  }
  ZnUniString arg;
  if (form->text) {
    ZnCodesetConverter::ValidationInfo info;
    if (!ZnCodesetConverter::ValidateFrom(text, textLength, info, kUTF8, 0)) return kBadArgument;
    arg = ZnUniString::CreateFrom(text, textLength, kUTF8, 0);
    // A NUL would cut the path or name short of what the client sent.
    for (uint32_t i = 0; i < arg.Length(); ++i)
      if (arg.CharAt(i) == 0) return kBadArgument;
  }
  Commands c(services, reply);
  switch (q.command) {
    case 0: return kDone;
    case 1: return c.ListUsers(w[0], w[1]);
    case 2: return c.ListGroups(w[0], w[1]);
    case 3: return c.Restart(w[0], w[1]);
    case 7: return c.HostInfo(w[0]);
    case 8: return c.FileExists(w[0], arg);
    case 10: return c.ListUnixFiles(w[0], w[1], w[2], arg);
    case 11: return c.SessionInfo(w[0]);
    case 14: return c.PasswordInfo(w[0], arg);
    case 15: return c.SetPassword(w[0], w[1], q.data, q.data + 16, arg);
    case 16: return c.ListWinUsers(w[0], w[1]);
    case 18: return c.UserExists(w[0], arg);
    default: return kFailed;
  }
}

}  // namespace

uint32_t Answer(const unsigned char* data, uint32_t length, uint32_t cap, uint32_t outputRoom, Services& services,
                std::vector<unsigned char>& reply) {
  if (length < kHeaderSize) return 0;
  Request q{Get32(data), Get32(data + 4), Get32(data + 8), Get32(data + 12), nullptr, nullptr};
  const uint64_t total = uint64_t{kHeaderSize} + q.paramlen + q.datalen;
  uint32_t result = kBadArgument;
  Reply built(outputRoom);
  uint32_t consumed = length;
  if (total > cap) {
    // It can never arrive whole: drop what came.
  } else if (total > length) {
    return 0;
  } else {
    consumed = static_cast<uint32_t>(total);
    q.params = data + kHeaderSize;
    q.data = q.params + q.paramlen;
    result = Run(q, services, built);
  }
  if (result != kDone) built.data.Clear();
  reply.clear();
  Put32(reply, q.id);
  Put32(reply, result);
  Put32(reply, built.params.Length());
  Put32(reply, built.data.Length());
  reply.insert(reply.end(), built.params.Data(), built.params.Data() + built.params.Length());
  reply.insert(reply.end(), built.data.Data(), built.data.Data() + built.data.Length());
  return consumed;
}

}  // namespace ZnHXTB
