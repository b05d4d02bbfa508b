// Runs client-engine operations against one server, as the command line
// lists them, synchronously or with callbacks, and prints one JSON line per
// operation: its result, its reason and what it returned. Used by the
// end-to-end tests and the benchmarks; never installed.
//
//   smbcdriver [--async] [--timeout s] [--repeat n] [--no-unicode]
//              [--clear-text] [--domain D] [--lanman TEXT]
//              --server a.b.c.d [--port p] [--called NAME] [--calling NAME]
//              STEP [; STEP]...
//
// Steps (paths are in the share, with backslashes; times are seconds since
// 1970; attributes are the DOS attribute word):
//   open USER PASSWORD          OpenSession
//   retry USER PASSWORD         OpenSessionRetry
//   passthru                    PassthruConnect
//   passthru-setup USER PASSWORD   PassthruSetup with responses to the challenge
//   tree SHARE [PASSWORD]       TreeConnect; later steps use this tree
//   ls DIR PATTERN              ListDirectory
//   info PATH LEVEL             GetFileInfo
//   setinfo PATH ATTR CTIME ATIME MTIME [open]   SetFileInfo by path or handle
//   setattr PATH ATTR           SetAttributes
//   settimes PATH CTIME ATIME MTIME              open, SetTimes, close
//   fopen PATH [create] [truncate] / fclose PATH
//   write PATH OFFSET LOCAL     WriteFile of a local file's bytes (open first)
//   read PATH COUNT OFFSET LOCAL                 ReadFile into a local file
//   get PATH LOCAL              DownloadFile
//   put LOCAL PATH [SLICE]      open, WriteFile in slices, close
//   fetch PATH LOCAL            open, ReadFile until a short read, close
//   mv OLD NEW / rm PATH / mkdir PATH / rmdir PATH / flush PATH
//   shares / servers DOMAIN MASK [detail] / time / user NAME / queue PRINTER
//   job FUNCTION JOBID [ask]    ModifyPrintJob on a job of the last queue
//   trans NAME PARAMHEX DATAHEX Transaction on the current tree
//   disconnect

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ZnCallback.h"
#include "foundation/ZnDList.h"
#include "smbclient/ZnSMBCObjects.h"
#include "smbclient/ZnSMBClient.h"
#include "smbclient/generated/smbclientvalues.h"
#include "system/ZnEncrypt.h"
#include "system/ZnEventLoop.h"
#include "system/ZnInetAddr.h"
#include "system/ZnMachine.h"

namespace {

using Result = ZnSMBClient::Result;
using V = ZnSMBClientValues;

// Built from pointer and length, so a zero character inside the name does not cut it short.
std::string Utf8(const ZnUniString& s) {
  const ZnByteBuffer b = s.AsEncoding(kUTF8, 0);
  return std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
}

ZnUniString Uni(const std::string& s) { return ZnUniString::CreateFrom(s.data(), s.size(), kUTF8, 0); }

std::string Quote(const std::string& s) {
  std::string out = "\"";
  // The char must be unsigned: where char is signed, a UTF-8 byte would count as negative and be
  // taken for a control character.
  for (const unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Hex(const ZnByteBuffer& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint32_t i = 0; i < b.Length(); ++i) {
    out += digits[b.Data()[i] >> 4];
    out += digits[b.Data()[i] & 15];
  }
  return out;
}

// Appends one byte per pair of digits. An odd number of digits is refused at once; after a bad
// pair, the bytes before it remain in out.
bool FromHex(const std::string& text, ZnByteBuffer& out) {
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = text.substr(i, 2);
    const unsigned long v = std::strtoul(pair.c_str(), &end, 16);
    // strtoul stops at the first character it cannot use, so for "4g" end points at the g and the
    // pair is refused.
    if (end == nullptr || *end != '\0') return false;
    out.Append(static_cast<unsigned char>(v));
  }
  return true;
}

// Base 0 lets the prefix choose: 0x1F is 31 and 010 is 8. Bad input ends the program with status
// 2, so callers need no check of their own.
uint32_t Number(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // Parsed in 64 bits so that a value above 32 bits is noticed rather than cut. A negative number
  // wraps to a huge one and is refused as well.
  if (errno != 0 || end == text.c_str() || *end != '\0' || v > UINT32_MAX) {
    std::fprintf(stderr, "smbcdriver: not a number: %s\n", text.c_str());
    std::exit(2);
  }
  return static_cast<uint32_t>(v);
}

// Packs the flags into bits 0 to 5: read-only with archive gives 1 + 32 = 33.
uint16_t AttrWord(const ZnSMBCFileAttributes& a) {
  return static_cast<uint16_t>(a.readonly() | a.hidden() << 1 | a.system() << 2 | a.volume() << 3 | a.directory() << 4 |
                               a.archive() << 5);
}

// The inverse of AttrWord. Bits above 5 have no flag here and are dropped.
ZnSMBCFileAttributes Attributes(uint32_t word) {
  ZnSMBCFileAttributes a;
  a.readonly(word & 1);
  a.hidden(word >> 1 & 1);
  a.system(word >> 2 & 1);
  a.volume(word >> 3 & 1);
  a.directory(word >> 4 & 1);
  a.archive(word >> 5 & 1);
  return a;
}

std::string TimeJson(const ZnTimeVal& t) { return std::to_string(t.Seconds()); }

// Reads a whole file. It is true only when as many bytes came as fstat promised; if the file
// shrank meanwhile, out is cut to what was read and the result is false.
bool ReadLocal(const std::string& path, ZnByteBuffer& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // The limit keeps the size within the buffer's 32-bit length.
  if (::fstat(fd, &st) != 0 || st.st_size > INT32_MAX) {
    ::close(fd);
    return false;
  }
  out.SetLength(static_cast<uint32_t>(st.st_size));
  size_t done = 0;
  while (done < static_cast<size_t>(st.st_size)) {
    const ssize_t n = ::read(fd, out.WritableData() + done, static_cast<size_t>(st.st_size) - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  out.SetLength(static_cast<uint32_t>(done));
  return done == static_cast<size_t>(st.st_size);
}

// write may take fewer bytes than offered, so it is repeated from where it stopped. An empty
// buffer succeeds without a call.
bool WriteLocal(int fd, const ZnByteBuffer& b) {
  uint32_t done = 0;
  while (done < b.Length()) {
    const ssize_t n = ::write(fd, b.Data() + done, b.Length() - done);
    if (n <= 0) return false;
    done += static_cast<uint32_t>(n);
  }
  return true;
}

// The command line as parsed by main. An empty server is rejected there; the other fields have
// usable defaults.
struct Options {
  bool async = false;
  unsigned timeout = 0;
  unsigned repeat = 1;
  bool unicode = true;
  bool clearText = false;
  std::string domain;
  // Records that --domain was given at all, so that NativeDomain is called whatever the value and
  // otherwise left alone.
  bool domainSet = false;
  std::string lanman;
  std::string server;
  unsigned port = 139;
  std::string called = "*SMBSERVER";
  std::string calling = "SMBCDRIVER";
};

// One operation: how it starts (with the callback, or null to wait) and
// what it prints when it has ended.
struct Op {
  std::string name;
  std::function<Result(ZnCallback<Result>*)> start;
  std::function<void(std::string&)> report;
  bool local = false;  // needs no server: runs at once, even with callbacks
};

// Plan turns the steps into ops_, and Run goes through them by next_. When waiting, each start
// returns the final result; with callbacks the driver passes itself, and Dispatch finishes one
// operation and starts the next. The operations hold this pointer, so a driver must not be moved
// or copied once planned.
class Driver : public ZnCallback<Result> {
 public:
  Driver(ZnEventLoop& loop, const Options& o) : loop_(loop), client_(&loop), options_(o) {
    // The client is set up in full here, before any operation can connect; a timeout of 0 leaves
    // the client's own in force.
    if (o.timeout != 0) client_.TimeoutDelay(o.timeout);
    client_.TryUnicode(o.unicode);
    if (o.domainSet) client_.NativeDomain(Uni(o.domain));
    if (!o.lanman.empty()) client_.NativeLanman(Uni(o.lanman));
    if (o.clearText) client_.AllowClearText(true);
    ZnInetAddr address;
    if (!address.FromString(Uni(o.server), false)) {
      std::fprintf(stderr, "smbcdriver: bad server address %s\n", o.server.c_str());
      std::exit(2);
    }
    address.Port(o.port);
    server_ = ZnMachine(Uni(o.called), ZnMachine::kServer);
    server_.Name(address);
  }

  // Expands the steps into operations; false for an unknown step.
  bool Plan(const std::vector<std::vector<std::string>>& steps) {
    // Planning sends nothing to the server, but write and put already read their local files here.
    for (const auto& s : steps)
      if (!Add(s)) return false;
    return true;
  }

  // Returns 0 when all operations succeeded, else 1. A failed operation does not stop those after
  // it, so a test can expect a failure and go on.
  int Run() {
    if (!options_.async) {
      for (next_ = 0; next_ < ops_.size(); ++next_) Finish(ops_[next_].start(nullptr));
      return failures_ == 0 ? 0 : 1;
    }
    next_ = 0;
    StartNext();
    // If all operations ended at once, no Dispatch is to come and nothing would leave the loop, so
    // it is entered only while one is pending.
    if (next_ < ops_.size()) loop_.EnterEventLoop();
    return failures_ == 0 ? 0 : 1;
  }

  // Finish reads ops_[next_], so next_ moves on only after it. The loop is left once StartNext has
  // run past the last operation.
  void Dispatch(Result r) override {
    Finish(r);
    ++next_;
    StartNext();
    if (next_ >= ops_.size()) loop_.ExitEventLoop(0);
  }

 private:
  // Starts operations until one is pending. Those that end at once, by failing or by being local,
  // are reported here, since no callback will come for them.
  void StartNext() {
    while (next_ < ops_.size()) {
      const Result r = ops_[next_].start(ops_[next_].local ? nullptr : this);
      // With a callback, 2 means the start failed and 1 that the result will be dispatched. A 0
      // breaks that rule: it is printed as a fault and counted, and the driver still waits for the
      // callback.
      if (r != 2 && !ops_[next_].local) {
        if (r != 1) {
          std::printf("{\"op\":%s,\"result\":%d,\"fault\":\"an operation with a callback returned 0\"}\n",
                      Quote(ops_[next_].name).c_str(), static_cast<int>(r));
          ++failures_;
        }
        return;
      }
      Finish(r);
      ++next_;
    }
  }

  // Prints the record of the current operation. The report runs only on success, since its output
  // objects hold nothing of use otherwise, and the reason and error codes are blanked on success
  // so that old ones do not show.
  void Finish(Result r) {
    Op& op = ops_[next_];
    std::string extra;
    if (r == 0 && op.report) op.report(extra);
    const unsigned smb = client_.SMBError();
    std::printf("{\"op\":%s,\"result\":%d,\"reason\":%s,\"smberror\":%u,\"ipcerror\":%u%s}\n", Quote(op.name).c_str(),
                static_cast<int>(r), Quote(r == 0 ? "" : Utf8(client_.ReasonAsString())).c_str(), r == 0 ? 0u : smb,
                r == 0 ? 0u : static_cast<unsigned>(client_.IPCError()), extra.c_str());
    // Flushed per line, so that a reader on a pipe sees each result when its operation ends.
    std::fflush(stdout);
    if (r != 0) ++failures_;
  }

  // Keeps one object per path for the driver's life, so the handle that fopen stores is there for
  // later reads, writes and fclose. It is made with tree_ as that stands at the first use, which
  // is why it is called when an operation starts, not when it is planned.
  ZnSMBCFileObject& File(const std::string& path) {
    auto it = files_.find(path);
    if (it == files_.end()) it = files_.emplace(path, ZnSMBCFileObject(tree_, Uni(path), V::AccessReadWrite)).first;
    // A std::map does not move its elements, so this reference stays good while other paths are
    // added during a pending operation.
    return it->second;
  }

  void Push(const std::string& name, std::function<Result(ZnCallback<Result>*)> start,
            std::function<void(std::string&)> report = nullptr) {
    ops_.push_back(Op{name, std::move(start), std::move(report)});
  }

  // Checks and converts the arguments of one step now and leaves the client calls to lambdas that
  // run later. These capture by value, as the locals here are gone by then. One step may push
  // several operations.
  bool Add(const std::vector<std::string>& s) {
    const std::string& w = s[0];
    const size_t n = s.size();
    // Counts the arguments after the step's word: info needs 2, so s must have 3 entries. Extra
    // ones are ignored.
    auto need = [&](size_t k) {
      if (n < k + 1) {
        std::fprintf(stderr, "smbcdriver: %s needs %zu arguments\n", w.c_str(), k);
        return false;
      }
      return true;
    };
    if (w == "open" || w == "retry") {
      if (!need(2)) return false;
      const ZnUniString user = Uni(s[1]), password = Uni(s[2]);
      if (w == "open") {
        Push(
            w,
            [this, user, password](ZnCallback<Result>* cb) {
              return client_.OpenSession(server_, Uni(options_.calling), user, password, cb);
            },
            [this](std::string& x) { SessionFacts(x); });
      } else {
        Push(
            w, [this, user, password](ZnCallback<Result>* cb) { return client_.OpenSessionRetry(user, password, cb); },
            [this](std::string& x) { SessionFacts(x); });
      }
      return true;
    }
    if (w == "passthru") {
      Push(
          w, [this](ZnCallback<Result>* cb) { return client_.PassthruConnect(server_, Uni(options_.calling), cb); },
          [this](std::string& x) {
            x += ",\"encrypted\":" + std::to_string(client_.Encrypted_passwords() ? 1 : 0) +
                 ",\"dialect\":" + std::to_string(static_cast<int>(client_.Dialect())) +
                 ",\"oemdomain\":" + Quote(Utf8(client_.OEMDomain()));
          });
      return true;
    }
    if (w == "passthru-setup") {
      if (!need(2)) return false;
      // Shared by the start and report lambdas, and alive as long as the operation is, which
      // PassthruSetup needs because it keeps the object's address. The other steps share their
      // results in the same way.
      auto user = std::make_shared<ZnSMBCUserObject>();
      user->name = Uni(s[1]);
      const ZnUniString password = Uni(s[2]);
      Push(
          w,
          [this, user, password](ZnCallback<Result>* cb) {
            // The responses a PC client would compute from the challenge that
            // PassthruConnect brought back.
            ZnByteBuffer lm, nt;
            ZnEncrypt::Encrypt_hash(ZnEncrypt::MSHash(password.AsEncoding(kLatin1, 0), true), client_.Challenge().data,
                                    lm);
            // The two hashes take the same password in different encodings: Latin-1 for the first,
            // UTF-16LE for this one.
            ZnEncrypt::Encrypt_hash(ZnEncrypt::UNIHash(password.AsEncoding(kUTF16LE, 0)), client_.Challenge().data, nt);
            return client_.PassthruSetup(*user, lm, nt, cb);
          },
          [this, user](std::string& x) {
            x += ",\"priv\":" + std::to_string(static_cast<int>(user->privilege)) +
                 ",\"guest\":" + std::to_string(client_.Guest() ? 1 : 0) +
                 ",\"domain\":" + Quote(Utf8(client_.Domain())) + ",\"oemdomain\":" + Quote(Utf8(client_.OEMDomain()));
          });
      return true;
    }
    if (w == "tree") {
      if (!need(1)) return false;
      const ZnUniString password = n > 2 ? Uni(s[2]) : ZnUniString();
      const ZnUniString share = Uni(s[1]);
      Push(
          w,
          [this, share, password](ZnCallback<Result>* cb) {
            // A member, not a local: TreeConnect keeps its address until the reply, and later
            // steps work on the connected tree. The object is replaced at each tree step, when it
            // runs.
            tree_ = ZnSMBCTreeObject(server_, share);
            return client_.TreeConnect(tree_, password, cb);
          },
          [this](std::string& x) {
            x += ",\"tid\":" + std::to_string(tree_.tid) + ",\"service\":" + std::to_string(tree_.service);
          });
      return true;
    }
    if (w == "ls") {
      if (!need(2)) return false;
      auto list = std::make_shared<ZnDList<ZnSMBCFileObject>>(10);
      const ZnUniString dir = Uni(s[1]), pattern = Uni(s[2]);
      Push(
          w,
          [this, list, dir, pattern](ZnCallback<Result>* cb) {
            const ZnSMBCDirectoryObject d(tree_, dir, V::AccessRead);
            return client_.ListDirectory(d, *list, pattern, cb);
          },
          [list](std::string& x) {
            x += ",\"entries\":[";
            ZnDListIterator<ZnSMBCFileObject> it(*list);
            bool first = true;
            // The iterator starts before the first entry; it++ steps onto the next one and is
            // false past the end, so an empty list prints [].
            while (it++) {
              const ZnSMBCFileObject& f = *it.Current();
              x += std::string(first ? "" : ",") + "{\"name\":" + Quote(Utf8(f.path)) +
                   ",\"short\":" + Quote(Utf8(f.shortname)) + ",\"size\":" + std::to_string(f.size) +
                   ",\"attr\":" + std::to_string(AttrWord(f.attribs)) + ",\"mtime\":" + TimeJson(f.modtime) +
                   ",\"fid\":" + std::to_string(f.fid) + ",\"tid\":" + std::to_string(f.tid) + "}";
              first = false;
            }
            x += "]";
          });
      return true;
    }
    if (w == "info") {
      if (!need(2)) return false;
      const std::string path = s[1];
      const auto level = static_cast<V::FileInfoLevel>(Number(s[2]));
      Push(
          w, [this, path, level](ZnCallback<Result>* cb) { return client_.GetFileInfo(File(path), level, cb); },
          [this, path](std::string& x) { FileFacts(File(path), x); });
      return true;
    }
    if (w == "setinfo") {
      if (!need(5)) return false;
      const std::string path = s[1];
      const uint32_t attr = Number(s[2]), c = Number(s[3]), a = Number(s[4]), m = Number(s[5]);
      // With "open" the step becomes three operations, fopen, setinfo and fclose, and prints three
      // lines; the call then finds the file's object open.
      const bool byHandle = n > 6 && s[6] == "open";
      if (byHandle) AddOpen(path, false, false);
      Push(w, [this, path, attr, c, a, m](ZnCallback<Result>* cb) {
        ZnSMBCFileObject& f = File(path);
        f.attribs = Attributes(attr);
        f.createtime = ZnTimeVal(c, 0);
        f.accesstime = ZnTimeVal(a, 0);
        f.modtime = ZnTimeVal(m, 0);
        return client_.SetFileInfo(f, cb);
      });
      if (byHandle) AddClose(path);
      return true;
    }
    if (w == "setattr") {
      if (!need(2)) return false;
      const std::string path = s[1];
      const uint32_t attr = Number(s[2]);
      Push(w, [this, path, attr](ZnCallback<Result>* cb) {
        ZnSMBCFileObject& f = File(path);
        f.attribs = Attributes(attr);
        return client_.SetAttributes(f, cb);
      });
      return true;
    }
    if (w == "settimes") {
      if (!need(4)) return false;
      const std::string path = s[1];
      const uint32_t c = Number(s[2]), a = Number(s[3]), m = Number(s[4]);
      // The times are set on an open file, so this step always brings its own fopen and fclose.
      AddOpen(path, false, false);
      Push(w, [this, path, c, a, m](ZnCallback<Result>* cb) {
        ZnSMBCFileObject& f = File(path);
        f.createtime = ZnTimeVal(c, 0);
        f.accesstime = ZnTimeVal(a, 0);
        f.modtime = ZnTimeVal(m, 0);
        return client_.SetTimes(f, cb);
      });
      AddClose(path);
      return true;
    }
    if (w == "fopen") {
      if (!need(1)) return false;
      bool create = false, truncate = false;
      // The two words may come in either order; others are ignored.
      for (size_t i = 2; i < n; ++i) {
        create = create || s[i] == "create";
        truncate = truncate || s[i] == "truncate";
      }
      AddOpen(s[1], create, truncate);
      return true;
    }
    if (w == "fclose") {
      if (!need(1)) return false;
      AddClose(s[1]);
      return true;
    }
    if (w == "flush") {
      if (!need(1)) return false;
      const std::string path = s[1];
      Push(w, [this, path](ZnCallback<Result>* cb) { return client_.FlushFile(File(path), cb); });
      return true;
    }
    if (w == "write") {
      if (!need(3)) return false;
      const std::string path = s[1], local = s[3];
      const uint32_t offset = Number(s[2]);
      // The file is read while planning, so a change that an earlier step makes to it, such as a
      // read into the same file, is not seen.
      auto data = std::make_shared<ZnByteBuffer>();
      if (!ReadLocal(local, *data)) {
        std::fprintf(stderr, "smbcdriver: cannot read %s\n", local.c_str());
        return false;
      }
      Push(w, [this, path, offset, data](ZnCallback<Result>* cb) {
        return client_.WriteFile(File(path), offset, *data, cb);
      });
      return true;
    }
    if (w == "read") {
      if (!need(4)) return false;
      const std::string path = s[1], local = s[4];
      const uint32_t count = Number(s[2]), offset = Number(s[3]);
      auto data = std::make_shared<ZnByteBuffer>();
      Push(
          w,
          [this, path, count, offset, data](ZnCallback<Result>* cb) {
            // ReadFile takes a 16-bit count. Larger numbers are held at 65535, as a plain cast
            // would turn 65536 into 0.
            return client_.ReadFile(File(path), static_cast<uint16_t>(count > 0xFFFF ? 0xFFFF : count), offset, *data,
                                    cb);
          },
          [data, local](std::string& x) {
            x += ",\"bytes\":" + std::to_string(data->Length());
            SaveLocal(local, *data, false, x);
          });
      return true;
    }
    if (w == "get") {
      if (!need(2)) return false;
      const std::string path = s[1], local = s[2];
      auto data = std::make_shared<ZnByteBuffer>();
      Push(
          w,
          [this, path, data](ZnCallback<Result>* cb) {
            // Emptied before the download so that the reported length and the saved file hold this
            // transfer alone.
            data->SetLength(0);
            return client_.DownloadFile(File(path), data.get(), cb);
          },
          [data, local](std::string& x) {
            x += ",\"bytes\":" + std::to_string(data->Length());
            SaveLocal(local, *data, false, x);
          });
      return true;
    }
    if (w == "put") {
      if (!need(2)) return false;
      const std::string local = s[1], path = s[2];
      // Slices are 1 MiB, 1048576 bytes, unless the step says otherwise.
      const uint32_t slice = n > 3 ? Number(s[3]) : 1u << 20;
      auto data = std::make_shared<ZnByteBuffer>();
      if (!ReadLocal(local, *data) || slice == 0) {
        std::fprintf(stderr, "smbcdriver: cannot read %s\n", local.c_str());
        return false;
      }
      AddOpen(path, true, true);
      // Pushes one write per slice: 2.5 MiB gives two of 1048576 bytes and one of 524288. The test
      // for at == 0 gives an empty file a single write of no bytes.
      for (uint32_t at = 0; at < data->Length() || at == 0; at += slice) {
        const uint32_t len = data->Length() - at < slice ? data->Length() - at : slice;
        // The slice is cut when its write starts, so that the whole file is
        // held once.
        Push("write", [this, path, at, len, data](ZnCallback<Result>* cb) {
          // Held in a member because the write may still be pending when this lambda returns.
          slice_ = ZnByteBuffer(data->Data() + at, len);
          return client_.WriteFile(File(path), at, slice_, cb);
        });
        if (data->Length() == 0) break;
      }
      AddClose(path);
      return true;
    }
    if (w == "fetch") {
      if (!need(2)) return false;
      const std::string path = s[1], local = s[2];
      AddOpen(path, false, false);
      // Carries the open file, the position and the buffer from one read to the next; the report
      // takes the byte count from it.
      auto fetch = std::make_shared<Fetch>();
      fetch->local = local;
      Push(
          w, [this, path, fetch](ZnCallback<Result>* cb) { return FetchStep(path, fetch, cb); },
          [fetch](std::string& x) { x += ",\"bytes\":" + std::to_string(fetch->total); });
      AddClose(path);
      return true;
    }
    if (w == "mv") {
      if (!need(2)) return false;
      const std::string from = s[1];
      const ZnUniString to = Uni(s[2]);
      Push(w, [this, from, to](ZnCallback<Result>* cb) { return client_.RenameFile(File(from), to, cb); });
      return true;
    }
    if (w == "rm" || w == "mkdir" || w == "rmdir") {
      if (!need(1)) return false;
      const std::string path = s[1];
      Push(w, [this, path, w](ZnCallback<Result>* cb) {
        ZnSMBCFileObject& f = File(path);
        if (w == "rm") return client_.DeleteFile(f, cb);
        if (w == "mkdir") return client_.CreateDir(f, cb);
        return client_.DeleteDir(f, cb);
      });
      return true;
    }
    if (w == "shares") {
      auto list = std::make_shared<ZnDList<ZnSMBCShareObject>>(10);
      Push(
          w, [this, list](ZnCallback<Result>* cb) { return client_.ListShares(*list, cb); },
          [list](std::string& x) {
            x += ",\"shares\":[";
            ZnDListIterator<ZnSMBCShareObject> it(*list);
            bool first = true;
            while (it++) {
              const ZnSMBCShareObject& sh = *it.Current();
              x += std::string(first ? "" : ",") + "{\"name\":" + Quote(Utf8(sh.sharename)) +
                   ",\"type\":" + std::to_string(sh.service) + ",\"comment\":" + Quote(Utf8(sh.comment)) + "}";
              first = false;
            }
            x += "]";
          });
      return true;
    }
    if (w == "servers") {
      if (!need(2)) return false;
      const ZnUniString domain = Uni(s[1]);
      const uint32_t mask = Number(s[2]);
      const bool detail = n > 3 && s[3] == "detail";
      auto list = std::make_shared<ZnDList<ZnSMBCServerObject>>(10);
      Push(
          w,
          [this, list, domain, mask, detail](ZnCallback<Result>* cb) {
            return client_.ListServers(domain, *list, mask, detail, cb);
          },
          [list](std::string& x) {
            x += ",\"servers\":[";
            ZnDListIterator<ZnSMBCServerObject> it(*list);
            bool first = true;
            while (it++) {
              const ZnSMBCServerObject& sv = *it.Current();
              x += std::string(first ? "" : ",") + "{\"name\":" + Quote(Utf8(sv.name)) +
                   ",\"type\":" + std::to_string(sv.type) + ",\"major\":" + std::to_string(sv.major) +
                   ",\"minor\":" + std::to_string(sv.minor) + ",\"comment\":" + Quote(Utf8(sv.comment)) +
                   ",\"address\":" + Quote(Utf8(sv.address.AsString(false))) + "}";
              first = false;
            }
            x += "]";
          });
      return true;
    }
    if (w == "time") {
      auto t = std::make_shared<ZnSMBCTimeObject>();
      Push(
          w, [this, t](ZnCallback<Result>* cb) { return client_.GetServerTime(*t, cb); },
          [t](std::string& x) {
            x += ",\"seconds\":" + std::to_string(t->time.Seconds()) + ",\"micro\":" + std::to_string(t->time.Micro()) +
                 ",\"zone\":" + std::to_string(t->zone);
          });
      return true;
    }
    if (w == "user") {
      if (!need(1)) return false;
      auto user = std::make_shared<ZnSMBCUserObject>();
      user->name = Uni(s[1]);
      Push(
          w, [this, user](ZnCallback<Result>* cb) { return client_.GetUserInfo(*user, cb); },
          [user](std::string& x) { x += ",\"priv\":" + std::to_string(static_cast<int>(user->privilege)); });
      return true;
    }
    if (w == "queue") {
      if (!need(1)) return false;
      const ZnUniString name = Uni(s[1]);
      Push(
          w,
          [this, name](ZnCallback<Result>* cb) {
            // Printer and jobs are members so that they outlive a pending call and can be read by
            // the report.
            printer_ = ZnSMBCPrinterObject(server_, ZnUniString("IPC$"));
            printer_.queuename = name;
            // Leaves only this queue's jobs in the list when the step is used more than once.
            jobs_.Flush();
            return client_.GetPrintQueue(printer_, jobs_, cb);
          },
          [this](std::string& x) {
            x += ",\"status\":" + std::to_string(printer_.status) + ",\"comment\":" + Quote(Utf8(printer_.comment)) +
                 ",\"jobs\":[";
            ZnDListIterator<ZnSMBCSpoolFileObject> it(jobs_);
            bool first = true;
            while (it++) {
              const ZnSMBCSpoolFileObject& j = *it.Current();
              x += std::string(first ? "" : ",") + "{\"id\":" + std::to_string(j.jobid) +
                   ",\"name\":" + Quote(Utf8(j.path)) + ",\"user\":" + Quote(Utf8(j.username)) +
                   ",\"size\":" + std::to_string(j.size) + ",\"status\":" + std::to_string(j.status) + "}";
              first = false;
            }
            x += "]";
          });
      return true;
    }
    if (w == "job") {
      if (!need(2)) return false;
      const auto function = static_cast<V::LanmanIPC>(Number(s[1]));
      const uint32_t id = Number(s[2]);
      const bool ask = n > 3 && s[3] == "ask";
      // A fresh object that carries nothing but the job number; no entry of jobs_ is looked up, so
      // the number need not have been listed.
      auto job = std::make_shared<ZnSMBCSpoolFileObject>();
      Push(
          w,
          [this, job, function, id, ask](ZnCallback<Result>* cb) {
            job->jobid = static_cast<uint16_t>(id);
            return client_.ModifyPrintJob(*job, function, ask, cb);
          },
          [job](std::string& x) { x += ",\"id\":" + std::to_string(job->jobid); });
      return true;
    }
    if (w == "trans") {
      if (!need(3)) return false;
      const ZnUniString name = Uni(s[1]);
      ZnByteBuffer params, data;
      if (!FromHex(s[2], params) || !FromHex(s[3], data)) return false;
      // Receives the reply's setup, parameters and data, in that order; all three are printed in
      // hex.
      auto out = std::make_shared<std::vector<ZnByteBuffer>>(3);
      Push(
          w,
          [this, name, params, data, out](ZnCallback<Result>* cb) {
            return client_.Transaction(tree_, name, ZnByteBuffer(), params, data, (*out)[0], (*out)[1], (*out)[2], cb);
          },
          [out](std::string& x) {
            x += ",\"setup\":" + Quote(Hex((*out)[0])) + ",\"params\":" + Quote(Hex((*out)[1])) +
                 ",\"data\":" + Quote(Hex((*out)[2]));
          });
      return true;
    }
    if (w == "disconnect") {
      // Disconnect gives no result and takes no callback, so success is reported for it directly.
      Push(w, [this](ZnCallback<Result>*) {
        client_.Disconnect();
        return Result(0);
      });
      // Push leaves this false. Without it StartNext would treat the immediate 0 as a fault and
      // wait for a callback that never comes.
      ops_.back().local = true;
      return true;
    }
    std::fprintf(stderr, "smbcdriver: unknown step %s\n", w.c_str());
    return false;
  }

  // Used by fopen and by the steps that need a file open around their own operation. Its report
  // shows the handle and facts that OpenFile left in the file's object.
  void AddOpen(const std::string& path, bool create, bool truncate) {
    Push(
        "fopen",
        [this, path, create, truncate](ZnCallback<Result>* cb) {
          ZnSMBCFileObject& f = File(path);
          f.access = V::AccessReadWrite;
          return client_.OpenFile(f, V::DenyNone, create, truncate, cb);
        },
        [this, path](std::string& x) { FileFacts(File(path), x); });
  }

  void AddClose(const std::string& path) {
    // A last-write time of 0 leaves the server's own: a CLOSE's time is
    // read by some servers as their local time.
    Push("fclose", [this, path](ZnCallback<Result>* cb) { return client_.CloseFile(File(path), ZnTimeVal(0, 0), cb); });
  }

  // What one fetch carries between its reads. The fd is -1 while no local file is open.
  struct Fetch {
    std::string local;
    int fd = -1;
    uint32_t total = 0;
    ZnByteBuffer chunk;
    // Who is told when the last read has ended; null when the fetch runs synchronously.
    ZnCallback<Result>* caller = nullptr;
  };

  // ReadFile after ReadFile until one returns less than asked; with a
  // callback the chain runs through a helper callback.
  class FetchCallback : public ZnCallback<Result> {
   public:
    FetchCallback(Driver* d, std::string path, std::shared_ptr<Fetch> f) : d_(d), path_(std::move(path)), f_(f) {}
    // Runs after each read. A good read goes to FetchMore; if another is then pending, there is
    // nothing more to do. At the end or on a failure the local file is closed and the caller told.
    void Dispatch(Result r) override {
      auto* caller = f_->caller;
      const Result next = r == 0 ? d_->FetchMore(path_, f_, this) : r;
      if (next == 1) return;
      if (f_->fd >= 0) ::close(f_->fd);
      f_->fd = -1;
      // Comes last because the driver's Dispatch starts the next steps from inside this call, and
      // one of them may replace this helper. Any failure reaches the caller as 2.
      caller->Dispatch(next == 0 ? Result(0) : Result(2));
    }

   private:
    Driver* d_;
    std::string path_;
    std::shared_ptr<Fetch> f_;
  };

  // The largest count that fits ReadFile's 16 bits. A shorter answer does not end the transfer, an
  // empty one does.
  static constexpr uint16_t kFetchAsk = 0xFFFF;

  // Creates or empties the local file, then copies the remote one. Without a callback the loop
  // runs here to the end; with one, only the first read is started and FetchCallback carries on.
  Result FetchStep(const std::string& path, const std::shared_ptr<Fetch>& f, ZnCallback<Result>* cb) {
    f->fd = ::open(f->local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (f->fd < 0) return client_.Reason(V::ErrBadValue);
    f->total = 0;
    f->caller = cb;
    if (cb == nullptr) {
      Result r;
      do {
        // Each read starts at the number of bytes already written. For 100000 bytes, if each read
        // is filled, the chunks are 65535, 34465 and 0.
        r = client_.ReadFile(File(path), kFetchAsk, f->total, f->chunk, nullptr);
      } while (r == 0 && Took(f) && f->chunk.Length() != 0);
      ::close(f->fd);
      f->fd = -1;
      return r;
    }
    // Owned by the driver because it must live through all the reads, long after this method has
    // returned.
    fetchCallback_ = std::make_unique<FetchCallback>(this, path, f);
    const Result r = client_.ReadFile(File(path), kFetchAsk, 0, f->chunk, fetchCallback_.get());
    // The read is not pending, so the helper will not be called and the file has to be closed
    // here.
    if (r != 1) {
      ::close(f->fd);
      f->fd = -1;
    }
    return r;
  }

  // Writes out the chunk just read: 0 when the file is complete, 1 when the
  // next read is under way, 2 on failure.
  Result FetchMore(const std::string& path, const std::shared_ptr<Fetch>& f, ZnCallback<Result>* cb) {
    // The chunk must be written before the next read is started, as that read uses the same buffer
    // and takes its offset from the new total.
    if (!Took(f)) return Result(2);
    if (f->chunk.Length() == 0) return Result(0);
    return client_.ReadFile(File(path), kFetchAsk, f->total, f->chunk, cb);
  }

  // The total grows only after the whole chunk is written, so it is both the byte count and the
  // next offset.
  static bool Took(const std::shared_ptr<Fetch>& f) {
    if (!WriteLocal(f->fd, f->chunk)) return false;
    f->total += f->chunk.Length();
    return true;
  }

  // Writes a result to a local file readable by its owner only. A failure adds a "local" field to
  // the record and leaves the operation's own result as it is.
  static void SaveLocal(const std::string& local, const ZnByteBuffer& data, bool append, std::string& x) {
    const int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
    const bool ok = fd >= 0 && WriteLocal(fd, data);
    if (fd >= 0) ::close(fd);
    if (!ok) x += ",\"local\":\"not written\"";
  }

  // Like the other reports, starts with a comma, because Finish puts the text straight after the
  // last fixed field of the record.
  void SessionFacts(std::string& x) {
    x += ",\"dialect\":" + std::to_string(static_cast<int>(client_.Dialect())) +
         ",\"guest\":" + std::to_string(client_.Guest() ? 1 : 0) +
         ",\"unicode\":" + std::to_string(client_.Unicode() ? 1 : 0) +
         ",\"maxbuf\":" + std::to_string(client_.Maxbufsize()) + ",\"uid\":" + std::to_string(client_.Uid()) +
         ",\"zone\":" + std::to_string(client_.TimeZone());
  }

  // Prints the object as it stands, so fields that the operation did not fill show their earlier
  // values.
  static void FileFacts(const ZnSMBCFileObject& f, std::string& x) {
    x += ",\"fid\":" + std::to_string(f.fid) + ",\"size\":" + std::to_string(f.size) +
         ",\"attr\":" + std::to_string(AttrWord(f.attribs)) + ",\"mtime\":" + TimeJson(f.modtime) +
         ",\"atime\":" + TimeJson(f.accesstime) + ",\"ctime\":" + TimeJson(f.createtime) +
         ",\"open\":" + std::to_string(f.open);
  }

  ZnEventLoop& loop_;
  ZnSMBClient client_;
  Options options_;
  ZnMachine server_;
  ZnSMBCTreeObject tree_;
  // Keyed by the path as typed on the command line, so two spellings of one path are two objects
  // with separate handles.
  std::map<std::string, ZnSMBCFileObject> files_;
  ZnSMBCPrinterObject printer_;
  ZnDList<ZnSMBCSpoolFileObject> jobs_{10};
  std::unique_ptr<FetchCallback> fetchCallback_;
  ZnByteBuffer slice_;
  std::vector<Op> ops_;
  // The operation being run; it moves on only after Finish has reported that one.
  size_t next_ = 0;
  unsigned failures_ = 0;
};

// Returns 2, which sets a bad command line apart from the 1 of a failed operation.
int Usage() {
  std::fprintf(stderr,
               "usage: smbcdriver [--async] [--timeout s] [--repeat n] [--no-unicode] [--clear-text] [--domain D]\n"
               "                  [--lanman TEXT] --server ADDR [--port P] [--called NAME] [--calling NAME]\n"
               "                  STEP [; STEP]...\n");
  return 2;
}

}  // namespace

// Takes options up to the first argument without "--", splits the rest into steps, then plans and
// runs them once per round.
int main(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    const std::string a = argv[i];
    // Takes the argument after the option and moves i past it, so the loop does not read the value
    // as an option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) std::exit(Usage());
      return argv[++i];
    };
    if (a == "--async") o.async = true;
    else if (a == "--timeout") o.timeout = Number(value());
    else if (a == "--repeat") o.repeat = Number(value());
    else if (a == "--no-unicode") o.unicode = false;
    else if (a == "--clear-text") o.clearText = true;
    else if (a == "--domain") {
      o.domain = value();
      o.domainSet = true;
    } else if (a == "--lanman") o.lanman = value();
    else if (a == "--server") o.server = value();
    else if (a == "--port") o.port = Number(value());
    else if (a == "--called") o.called = value();
    else if (a == "--calling") o.calling = value();
    else return Usage();
  }
  if (o.server.empty() || i >= argc) return Usage();
  std::vector<std::vector<std::string>> steps(1);
  for (; i < argc; ++i) {
    // The separator must be an argument of its own, so it has to be quoted or escaped in a shell.
    if (std::strcmp(argv[i], ";") == 0) {
      // Two separators in a row add no empty step, which Add could not take as it reads s[0]
      // unchecked.
      if (!steps.back().empty()) steps.emplace_back();
      continue;
    }
    steps.back().push_back(argv[i]);
  }
  // Drops the empty step that a separator at the end leaves behind.
  if (steps.back().empty()) steps.pop_back();
  int status = 0;
  // Each round plans anew with its own loop and client, so no connection, handle or local file
  // contents carry over.
  for (unsigned round = 0; round < o.repeat; ++round) {
    // Declared before the driver, which refers to it, and so destroyed after it.
    ZnEventLoop loop(nullptr);
    Driver driver(loop, o);
    if (!driver.Plan(steps)) return Usage();
    // One failed round makes the final status 1, while the remaining rounds still run.
    status |= driver.Run();
  }
  return status;
}
