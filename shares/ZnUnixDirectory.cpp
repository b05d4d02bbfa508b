#include "shares/ZnUnixDirectory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "shares/ZnUnixPath.h"
#include "smb/ZnConnectionTree.h"
#include "smb/ZnSMBError.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFF;
// ScanStream's answer for a directory read to its end without a match.
constexpr uint32_t kEndOfDirectory = 0xFFFFFFFF;
constexpr uint16_t kReadOnlyAndArchive = 0x21;
constexpr uint16_t kMustHaveBits = 0x37;  // read-only, hidden, system, directory, archive
constexpr uint16_t kVolumeOnly = 0x08;

ZnUniString Recased(const ZnUniString& name, uint16_t (*change)(uint16_t)) {
  ZnUniString out = name;
  for (uint32_t i = 0; i < out.Length(); ++i) out.Set(i, change(out.CharAt(i)));
  return out;
}

// Whether the generated long name is one another file here may bear or be
// shown as: a device form ("CON_"), or a name shown without its trailing
// dots ("y." as "y").
bool FormMayBeShared(const ZnFilename& names) {
  const ZnCString& unixname = names.unixname;
  const bool trailingDot = unixname.Length() != 0 && unixname.Data()[unixname.Length() - 1] == '.';
  if (!trailingDot && !ZnNameGen::IsDeviceForm(names.longname)) return false;
  return !(ZnUnixPath::Encode(names.longname) == unixname);
}

}  // namespace

// ---------------------------------------------------------------------------
// Positions

uint32_t ZnSearchPositions::IndexOf(long cookie) {
  const auto found = indexes_.find(cookie);
  if (found != indexes_.end()) return found->second;
  if (cookies_.size() >= kNone) return kNone;
  const uint32_t index = static_cast<uint32_t>(cookies_.size());
  cookies_.push_back(cookie);
  indexes_.emplace(cookie, index);
  return index;
}

bool ZnSearchPositions::CookieOf(uint32_t index, long& cookie) const {
  if (index >= cookies_.size()) return false;
  cookie = cookies_[index];
  return true;
}

// ---------------------------------------------------------------------------
// Caches of saved searches

// Empty until the first search: every session engine is forked with these,
// and most never save a search.
template <unsigned int Size, unsigned int First, unsigned int Last>
ZnDVector<typename ZnSearchCache<Size, First, Last>::Entry> ZnSearchCache<Size, First, Last>::cache;
template <unsigned int Size, unsigned int First, unsigned int Last>
std::unordered_map<uint32_t, uint32_t> ZnSearchCache<Size, First, Last>::slots;
template <unsigned int Size, unsigned int First, unsigned int Last>
uint32_t ZnSearchCache<Size, First, Last>::counter = 0;
template <unsigned int Size, unsigned int First, unsigned int Last>
uint32_t ZnSearchCache<Size, First, Last>::next = First;

template <unsigned int Size, unsigned int First, unsigned int Last>
void ZnSearchCache<Size, First, Last>::Ready() {
  if (cache.Size() != Size) cache.Resize(Size);
}

template <unsigned int Size, unsigned int First, unsigned int Last>
typename ZnSearchCache<Size, First, Last>::Entry* ZnSearchCache<Size, First, Last>::Find(unsigned int id) {
  const auto it = slots.find(id);
  if (it == slots.end() || it->second >= cache.Size()) return nullptr;
  return &cache[it->second];
}

template <unsigned int Size, unsigned int First, unsigned int Last>
unsigned int ZnSearchCache<Size, First, Last>::NumUsed() {
  return static_cast<unsigned int>(slots.size());
}

template <unsigned int Size, unsigned int First, unsigned int Last>
unsigned int ZnSearchCache<Size, First, Last>::Alloc(unsigned int (*expire)()) {
  Ready();
  if (slots.size() >= Size) expire();
  if (slots.size() >= Size) return kNone;
  // Fewer searches than ids: one is free within a round.
  constexpr uint32_t span = Last - First + 1;
  for (uint32_t step = 0; step < span; ++step) {
    const uint32_t id = First + (next - First + step) % span;
    if (slots.count(id) != 0) continue;
    next = First + (id - First + 1) % span;
    return id;
  }
  return kNone;
}

template <unsigned int Size, unsigned int First, unsigned int Last>
void ZnSearchCache<Size, First, Last>::Save(unsigned int id, const ZnUnixDirectory& dir) {
  if (!Holds(id)) return;
  Ready();
  Entry* entry = Find(id);
  for (uint32_t i = 0; entry == nullptr && i < cache.Size(); ++i) {
    if (cache[i].inuse != 0) continue;
    entry = &cache[i];
    slots[id] = i;
  }
  if (entry == nullptr) return;
  entry->inuse = 1;
  entry->id = id;
  entry->dir = dir;
  entry->stamp = counter++;
}

template <unsigned int Size, unsigned int First, unsigned int Last>
typename ZnSearchCache<Size, First, Last>::Entry* ZnSearchCache<Size, First, Last>::Take(unsigned int id) {
  Entry* entry = Find(id);
  if (entry != nullptr) entry->stamp = counter++;
  return entry;
}

template <unsigned int Size, unsigned int First, unsigned int Last>
void ZnSearchCache<Size, First, Last>::Release(unsigned int id) {
  Entry* entry = Find(id);
  if (entry == nullptr) return;
  entry->dir.CloseDir();
  entry->inuse = 0;
  slots.erase(id);
}

template <unsigned int Size, unsigned int First, unsigned int Last>
unsigned int ZnSearchCache<Size, First, Last>::Oldest() {
  unsigned int oldest = kNone;
  uint32_t greatest = 0;
  for (unsigned int i = 0; i < cache.Size(); ++i) {
    if (cache[i].inuse == 0) continue;
    if (ZnUnixDirectory::streamInUse != nullptr && cache[i].dir.Stream() == ZnUnixDirectory::streamInUse) continue;
    const uint32_t age = counter - cache[i].stamp;
    if (oldest == kNone || age > greatest) {
      oldest = cache[i].id;
      greatest = age;
    }
  }
  return oldest;
}

template <unsigned int Size, unsigned int First, unsigned int Last>
void ZnSearchCache<Size, First, Last>::ReleaseTree(const ZnConnectionTree* tree) {
  for (unsigned int i = 0; i < cache.Size(); ++i) {
    if (cache[i].inuse != 0 && cache[i].dir.Tree() == tree) Release(cache[i].id);
  }
}

template <unsigned int Size, unsigned int First, unsigned int Last>
void ZnSearchCache<Size, First, Last>::ReleaseAll() {
  for (unsigned int i = 0; i < cache.Size(); ++i) {
    if (cache[i].inuse != 0) Release(cache[i].id);
  }
  next = First;
}

template class ZnSearchCache<256, 0, 255>;
template class ZnSearchCache<1024, 256, 0xFFFE>;

unsigned int ShortHelper::Expire() {
  const unsigned int used = NumUsed();
  if (used == 0) return 0;
  const unsigned int quarter = (used + 3) / 4;
  for (unsigned int i = 0; i < quarter; ++i) {
    const unsigned int oldest = Oldest();
    if (oldest == kNone) break;
    Release(oldest);
  }
  return quarter;
}

unsigned int LongHelper::Expire() {
  const unsigned int oldest = Oldest();
  if (oldest == kNone) return 0;
  Release(oldest);
  return 1;
}

// ---------------------------------------------------------------------------
// The directory object

const DIR* ZnUnixDirectory::streamInUse = nullptr;
uint32_t ZnUnixDirectory::maxopendirs = 0;
ZnDVector<ZnUniString> ZnUnixDirectory::upathcache(10);
ZnDVector<ZnCString> ZnUnixDirectory::cpathcache(20);
ZnDVector<const ZnConnectionTree*> ZnUnixDirectory::tpathcache(10);
uint32_t ZnUnixDirectory::pathcacheptr = 0;

ZnUnixDirectory::ZnUnixDirectory() : ZnDirectory(nullptr, nullptr) {}

ZnUnixDirectory::ZnUnixDirectory(ZnConnectionTree* tree, const ZnNameGen::FNConfig* fnconfig, bool autoroot,
                                 int udconfig, const ZnUnixPath* paths)
    : ZnDirectory(tree, fnconfig), autoroot_(autoroot ? 1 : 0), udconfig_(ToUDConfig(udconfig)), paths_(paths) {}

ZnUnixDirectory::~ZnUnixDirectory() {
  if (dirp_ != nullptr && streamInUse == dirp_) streamInUse = nullptr;
}

ZnUnixDirectory::UDConfig ZnUnixDirectory::ToUDConfig(int value) {
  if (value < 0) return ProbeNone;
  if (value > 3) return ProbeExact;
  return static_cast<UDConfig>(value);
}

void ZnUnixDirectory::SetPathCacheLen(unsigned int n) {
  pathcacheptr = 0;
  upathcache.Resize(n);
  cpathcache.Resize(2 * n);
  tpathcache.Resize(n);
}

void ZnUnixDirectory::ExpireDirs() {
  if (ShortHelper::Expire() == 0) LongHelper::Expire();
}

void ZnUnixDirectory::ReleaseTree(const ZnConnectionTree* tree) {
  ShortHelper::ReleaseTree(tree);
  LongHelper::ReleaseTree(tree);
  for (unsigned int slot = 0; slot < tpathcache.Size() && 2 * slot < cpathcache.Size(); ++slot) {
    if (tpathcache[slot] != tree) continue;
    tpathcache[slot] = nullptr;
    cpathcache[2 * slot] = ZnCString();
  }
}

void ZnUnixDirectory::CloseDir() {
  if (dirp_ != nullptr) closedir(dirp_);
  dirp_ = nullptr;
  positions_.reset();
}

bool ZnUnixDirectory::SameOwner(const ZnUnixDirectory& saved) const {
  return saved.Tree() == Tree() && saved.SearchOwner() == SearchOwner();
}

ZnCString ZnUnixDirectory::EntryPath(const ZnCString& unixname) const {
  ZnCString full = Path();
  // The root's ".." is shown as the root itself: nothing above it is reached.
  std::string relative;
  if (unixname == ZnCString("..") && paths_ != nullptr && paths_->Relative(full, relative) && relative == ".") {
    full.Append("/.", 2);
    return full;
  }
  full.Append('/');
  full.Append(unixname);
  return full;
}

ZnCString ZnUnixDirectory::ProbedName(const ZnUniString& name) const {
  // A device form is the listed name of a file that does not bear it: a
  // probe would take the file that does, or a twin in another case.
  if (ZnNameGen::IsDeviceForm(name)) return ZnCString();
  ZnUniString probe;
  switch (udconfig_) {
    case ProbeNone: return ZnCString();
    case ProbeLower: probe = Recased(name, &ZnUniString::Lower); break;
    case ProbeUpper: probe = Recased(name, &ZnUniString::Upper); break;
    case ProbeExact: probe = name; break;
  }
  ZnCString probed;
  if (probe.Length() == 0 || !ZnUnixPath::UnixName(probe, probed)) return ZnCString();
  return probed;
}

bool ZnUnixDirectory::ReadMatches(const ZnUniString& name, const ZnCString& unixname) const {
  ZnUniString shortName;
  ZnUniString longName;
  ZnNameGen::SetNamesKept(unixname, FilenameConfig(), shortName, longName);
  return ZnCaseLessCompare(name, shortName) || ZnCaseLessCompare(name, longName);
}

void ZnUnixDirectory::ListedNames(ZnFilename& name) const {
  ZnNameGen::SetNamesKept(name.unixname, FilenameConfig(), name.shortname, name.longname);
  if (FormMayBeShared(name) && FormTaken(name.unixname, name.longname)) {
    ZnNameGen::SetMangledNames(name.unixname, FilenameConfig(), name.shortname, name.longname);
  }
}

bool ZnUnixDirectory::FormTaken(const ZnCString& unixname, const ZnUniString& form) const {
  if (paths_ == nullptr || Path().Length() == 0) return false;
  const ZnCString own = ZnUnixPath::Encode(form);
  // A file named "CON_" shows its own name.
  if (own == unixname) return false;
  struct stat status;
  if (paths_->Stat(EntryPath(own), false, status)) return true;
  // The share's probe for the form would take a twin in another case.
  const ZnCString probed = ProbedName(form);
  if (probed.Length() != 0 && !(probed == own) && !(probed == unixname) &&
      paths_->Stat(EntryPath(probed), false, status)) {
    return true;
  }
  // "CON." and "CON.." are listed as "CON_" too, "y." and "y.." as "y":
  // the fewest dots keep it.
  uint32_t bare = unixname.Length();
  while (bare > 0 && unixname.Data()[bare - 1] == '.') --bare;
  for (uint32_t n = bare; n < unixname.Length(); ++n) {
    if (n == 0 || (n <= 2 && bare == 0)) continue;  // "", "." and ".."
    if (paths_->Stat(EntryPath(ZnCString(unixname.Data(), n)), false, status)) return true;
  }
  return false;
}

ZnUnixDirectory::Meets ZnUnixDirectory::Meet(const ZnUniString& name, ZnFilename& names) const {
  const auto rate = [&name](const ZnUniString& shortName, const ZnUniString& longName) {
    if (name == shortName || name == longName) return Meets::Exactly;
    if (ZnCaseLessCompare(name, shortName) || ZnCaseLessCompare(name, longName)) return Meets::OtherCase;
    return Meets::Not;
  };
  ListedNames(names);
  const Meets listed = rate(names.shortname, names.longname);
  if (listed == Meets::Exactly || !FormMayBeShared(names)) return listed;
  ZnUniString shortName;
  ZnUniString longName;
  ZnNameGen::SetMangledNames(names.unixname, FilenameConfig(), shortName, longName);
  return std::max(listed, rate(shortName, longName));
}

bool ZnUnixDirectory::Probe(const ZnUniString& name, const ZnCString& unixname, ZnDirectoryEntry& entry) {
  if (Tree() == nullptr) return false;
  const struct stat* status = Tree()->Stat(EntryPath(unixname), true);
  if (status == nullptr) return false;
  // The probe's own status: the tree keeps only a few.
  struct stat found = *status;
  entry.name.unixname = unixname;
  ListedNames(entry.name);
  UpdateEntry(entry, &found);
  Remember(name, unixname);
  return true;
}

bool ZnUnixDirectory::AsWritten(const ZnUniString& name, const ZnCString& probed, ZnCString& unixname) const {
  if (!ZnUnixPath::UnixName(name, unixname)) return false;
  return (probed.Length() != 0 && unixname == probed) || ReadMatches(name, unixname);
}

bool ZnUnixDirectory::Exact(const ZnCString& unixname, ZnDirectoryEntry& entry) {
  if (Tree() == nullptr || Tree()->Stat(EntryPath(unixname), false) == nullptr) return false;
  entry.name.unixname = unixname;
  ListedNames(entry.name);
  return UpdateEntry(entry, nullptr) == 0;
}

ZnCString ZnUnixDirectory::ExactSearchName() const {
  const ZnUniString& name = WrittenName();
  ZnCString unixname;
  if (HasWildcards() || name.Length() == 0 || Tree() == nullptr || !AsWritten(name, ZnCString(), unixname) ||
      Tree()->Stat(EntryPath(unixname), false) == nullptr) {
    return ZnCString();
  }
  return unixname;
}

bool ZnUnixDirectory::Descend(const ZnDList<ZnUniString>& components, uint32_t count, ZnDirectoryEntry& entry) {
  if (Tree() == nullptr || Path().Length() == 0 || count == 0 || count > components.Length()) return false;
  // Empty where there is no such form.
  std::vector<ZnCString> probed(count);
  std::vector<ZnCString> written(count);
  bool writtenWhole = true;
  ZnDListIterator<ZnUniString> it(const_cast<ZnDList<ZnUniString>&>(components));
  for (uint32_t i = 0; i < count && it++; ++i) {
    const ZnUniString& name = *it.Current();
    if (name.Length() == 0) return false;
    probed[i] = ProbedName(name);
    if (!AsWritten(name, probed[i], written[i])) {
      written[i] = ZnCString();
      writtenWhole = false;
    }
  }
  // One resolution beneath the root, with the share's rules for links: a
  // link that is not to be followed, or leads out, fails it.
  const auto resolve = [&](const std::vector<ZnCString>& names) {
    ZnCString parent = Path();
    for (size_t i = 0; i + 1 < names.size(); ++i) {
      parent.Append('/');
      parent.Append(names[i]);
    }
    ZnCString whole = parent;
    whole.Append('/');
    whole.Append(names.back());
    const struct stat* status = Tree()->Stat(whole, true);
    if (status == nullptr) return false;
    struct stat found = *status;
    SetPath(parent);
    entry.name.unixname = names.back();
    ListedNames(entry.name);
    UpdateEntry(entry, &found);
    return true;
  };
  if (writtenWhole && resolve(written)) return true;

  // Each component as the walk takes it: as written where a file bears
  // that name, else the probe.
  std::vector<ZnCString> chosen;
  chosen.reserve(count);
  ZnCString parent = Path();
  bool allWritten = true;
  for (uint32_t i = 0; i < count; ++i) {
    bool takeWritten = written[i].Length() != 0 && written[i] == probed[i];
    if (written[i].Length() != 0 && !takeWritten) {
      ZnCString candidate = parent;
      candidate.Append('/');
      candidate.Append(written[i]);
      takeWritten = Tree()->Stat(candidate, false) != nullptr;
    }
    const ZnCString& name = takeWritten ? written[i] : probed[i];
    if (name.Length() == 0) return false;
    allWritten = allWritten && takeWritten;
    chosen.push_back(name);
    parent.Append('/');
    parent.Append(name);
  }
  // The path as written, which has just failed.
  if (allWritten) return false;
  return resolve(chosen);
}

uint32_t ZnUnixDirectory::UpdateEntry(ZnDirectoryEntry& entry, struct stat* status) {
  if (status == nullptr) {
    if (entry.name.unixname.Length() == 0) return ZnSMBErr::ERRDOS_ERRbadfile;
    if (Path().Length() == 0) return ZnSMBErr::ERRDOS_ERRbadpath;
  }
  if (Tree() == nullptr) return ZnSMBErr::ERRDOS_ERRbadpath;
  return static_cast<uint32_t>(Tree()->UpdateEntry(EntryPath(entry.name.unixname), entry, status));
}

uint32_t ZnUnixDirectory::OpenStream() {
  if (paths_ == nullptr) return ZnSMBErr::ERRDOS_ERRbadpath;
  for (int attempt = 0; attempt < 2; ++attempt) {
    dirp_ = paths_->OpenDirectory(Path());
    if (dirp_ != nullptr) return 0;
    switch (errno) {
      case EACCES:
      case EFAULT: return ZnSMBErr::ERRDOS_ERRnoaccess;
      case ENFILE:
      case EMFILE:
        if (attempt == 0) {
          ExpireDirs();
          continue;
        }
        return ZnSMBErr::ERRDOS_ERRnofids;
      default: return ZnSMBErr::ERRDOS_ERRbadpath;
    }
  }
  return ZnSMBErr::ERRDOS_ERRnofids;
}

void ZnUnixDirectory::Remember(const ZnUniString& name, const ZnCString& unixname) {
  const unsigned int slots = upathcache.Size();
  if (slots == 0 || cpathcache.Size() < 2 * slots || tpathcache.Size() < slots) return;
  if (pathcacheptr >= slots) pathcacheptr = 0;
  upathcache[pathcacheptr] = name;
  tpathcache[pathcacheptr] = Tree();
  cpathcache[2 * pathcacheptr] = Path();
  cpathcache[2 * pathcacheptr + 1] = unixname;
  pathcacheptr = (pathcacheptr + 1) % slots;
}

uint32_t ZnUnixDirectory::ScanStream(const ZnUniString& name, ZnDirectoryEntry& entry) {
  const ZnNameGen::CaselessFilter filter(name, FilenameConfig());
  // The first entry that shows the name in another case: another may still
  // show it as written ("con" as "con_" after "CON" as "CON_").
  ZnCString otherCase;
  const auto take = [&](const ZnCString& unixname) {
    CloseDir();
    entry.name.unixname = unixname;
    ListedNames(entry.name);
    // A device form's answer, or a listed form another file may take, may
    // change with the files beside it.
    if (!ZnNameGen::IsDeviceForm(name) && !FormMayBeShared(entry.name)) Remember(name, unixname);
    // A name whose status cannot be read is not answered as an empty file.
    return UpdateEntry(entry, nullptr);
  };
  for (;;) {
    errno = 0;
    const struct dirent* read = readdir(dirp_);
    if (read == nullptr) {
      if (errno == EINTR) continue;
      if (errno == 0 || errno == ENOENT) return otherCase.Length() != 0 ? take(otherCase) : kEndOfDirectory;
      CloseDir();
      return ZnSMBErr::ERRDOS_ERRbadfile;
    }
    if (std::strcmp(read->d_name, "..") == 0) continue;
    if (filter.RulesOut(read->d_name, std::strlen(read->d_name))) continue;
    entry.name.unixname = ZnCString(read->d_name);
    const Meets meets = Meet(name, entry.name);
    if (meets == Meets::Exactly) return take(entry.name.unixname);
    if (meets == Meets::OtherCase && otherCase.Length() == 0) otherCase = entry.name.unixname;
  }
}

ZnCString ZnUnixDirectory::ShownExactly(const ZnUniString& name) {
  const ZnNameGen::CaselessFilter filter(name, FilenameConfig());
  ZnFilename names;
  for (;;) {
    errno = 0;
    const struct dirent* read = readdir(dirp_);
    if (read == nullptr) {
      if (errno == EINTR) continue;
      return ZnCString();
    }
    if (filter.RulesOut(read->d_name, std::strlen(read->d_name))) continue;
    names.unixname = ZnCString(read->d_name);
    if (Meet(name, names) == Meets::Exactly) return names.unixname;
  }
}

uint32_t ZnUnixDirectory::Find(const ZnUniString& name, unsigned int depth, ZnDirectoryEntry& entry) {
  if (name.Length() == 0) return ZnSMBErr::ERRDOS_ERRbadfile;
  if (Path().Length() == 0) return ZnSMBErr::ERRDOS_ERRbadpath;

  const ZnCString probed = ProbedName(name);
  ZnCString written;
  const bool asWritten = AsWritten(name, probed, written);
  if (asWritten && Exact(written, entry)) return 0;

  // A remembered lookup answers only the same name, as spelt, in the same
  // tree: names that differ in case may be different files, and another
  // share on the same directory may probe differently. It never stands for
  // a file that bears the name as written: that was looked for first.
  for (unsigned int slot = 0; slot < upathcache.Size() && 2 * slot + 1 < cpathcache.Size(); ++slot) {
    ZnCString& directory = cpathcache[2 * slot];
    if (directory.Length() == 0 || !(directory == Path())) continue;
    if (slot >= tpathcache.Size() || tpathcache[slot] != Tree() || !(upathcache[slot] == name)) continue;
    entry.name.unixname = cpathcache[2 * slot + 1];
    ListedNames(entry.name);
    if (UpdateEntry(entry, nullptr) == 0) return 0;
    directory = ZnCString();
  }

  // Probing the name as written again would only fail again.
  if (probed.Length() != 0 && !(asWritten && probed == written) && Probe(name, probed, entry)) return 0;

  const uint32_t opened = OpenStream();
  if (opened != 0) return opened;
  uint32_t found = ScanStream(name, entry);
  if (found != kEndOfDirectory) return found;

  // A name missing from the root's listing may still exist in lower case.
  if (depth == 0 && autoroot_ != 0 && udconfig_ == ProbeNone) {
    ZnCString lowered;
    if (ZnUnixPath::UnixName(Recased(name, &ZnUniString::Lower), lowered) && Tree() != nullptr &&
        Tree()->Stat(EntryPath(lowered), false) != nullptr) {
      rewinddir(dirp_);
      found = ScanStream(name, entry);
      if (found != kEndOfDirectory) return found;
    }
  }
  CloseDir();
  return ZnSMBErr::ERRDOS_ERRbadfile;
}

uint32_t ZnUnixDirectory::StartSearch() {
  if (Path().Length() == 0) return ZnSMBErr::ERRDOS_ERRbadpath;
  if (ShortSearchName().Length() == 0 && SearchName().Length() == 0) return ZnSMBErr::ERRDOS_ERRnofiles;
  if (maxopendirs != 0 && ShortHelper::NumUsed() + LongHelper::NumUsed() >= maxopendirs) ExpireDirs();
  id_ = ShortNamesOnly() ? ShortHelper::Alloc() : LongHelper::Alloc();
  if (id_ == kNone) return ZnSMBErr::ERRDOS_ERRnofids;
  reserved_ = 0;
  exact_ = ExactSearchName();
  const uint32_t opened = OpenStream();
  if (opened != 0) return opened;
  if (exact_.Length() == 0 && !HasWildcards() && WrittenName().Length() != 0) {
    exact_ = ShownExactly(WrittenName());
    rewinddir(dirp_);
  }
  positions_ = std::make_shared<ZnSearchPositions>(telldir(dirp_));
  if (ShortNamesOnly()) {
    ShortHelper::Save(id_, *this);
  } else {
    LongHelper::Save(id_, *this);
  }
  streamInUse = dirp_;
  return 0;
}

uint32_t ZnUnixDirectory::Resume(unsigned int id, unsigned int position, unsigned int reserved) {
  // Only a saved search of the request's own kind is taken up: the id of a
  // search that has ended, or of a core search for a trans2 handle, is no
  // search at all.
  const bool core = ShortNamesOnly();
  const ZnUnixDirectory* saved = nullptr;
  if (core) {
    if (const ShortHelper::Entry* entry = ShortHelper::Find(id)) saved = &entry->dir;
  } else if (const LongHelper::Entry* entry = LongHelper::Find(id)) {
    saved = &entry->dir;
  }
  if (saved == nullptr || saved->Stream() == nullptr) return ZnSMBErr::ERRDOS_ERRnofiles;
  // Another tree's or another user's search is not this request's to take up.
  if (!SameOwner(*saved)) return ZnSMBErr::ERRDOS_ERRnofiles;
  if (core) {
    ShortHelper::Take(id);
  } else {
    LongHelper::Take(id);
  }
  *this = *saved;
  if (position == kLastPosition && !ShortNamesOnly()) {
    position = reserved_;
  } else {
    reserved_ = reserved;
  }
  long cookie = 0;
  if (!positions_ || !positions_->CookieOf(position, cookie)) return ZnSMBErr::ERRDOS_ERRnofiles;
  seekdir(dirp_, cookie);
  streamInUse = dirp_;
  return 0;
}

uint32_t ZnUnixDirectory::Next(ZnDirectoryEntry& entry) {
  const ZnUniString& shortPattern = ShortSearchName();
  const ZnUniString& longPattern = SearchName();
  const bool useShort = shortPattern.Length() != 0 && (HasWildcards() || shortPattern.Length() == longPattern.Length());
  // An 8.3 search still finds a file by its long name when the pattern is
  // that name, or has no 8.3 form.
  const bool useLong = !ShortNamesOnly() || !HasWildcards() || shortPattern.Length() == 0;
  if (!useShort && !useLong) return ZnSMBErr::ERRDOS_ERRnofiles;
  if (dirp_ == nullptr || !positions_) return ZnSMBErr::ERRDOS_ERRnofiles;
  // A search for one name passes by the entries that cannot be it.
  const ZnNameGen::CaselessFilter longFilter(HasWildcards() || !useLong ? ZnUniString() : longPattern,
                                             FilenameConfig());
  const ZnNameGen::CaselessFilter shortFilter(HasWildcards() || !useShort ? ZnUniString() : shortPattern,
                                              FilenameConfig());
  const bool filtered = !HasWildcards() && (!useLong || longFilter.Active()) && (!useShort || shortFilter.Active());

  for (;;) {
    errno = 0;
    const struct dirent* read = readdir(dirp_);
    if (read == nullptr) {
      if (errno == EINTR) continue;
      if (errno == 0 || errno == ENOENT || errno == EBADF) return ZnSMBErr::ERRDOS_ERRnofiles;
      return ZnSMBErr::ERRDOS_ERRbadfile;
    }
    if (exact_.Length() != 0 && std::strcmp(read->d_name, exact_.Data()) != 0) continue;
    if (filtered) {
      const size_t length = std::strlen(read->d_name);
      if ((!useLong || longFilter.RulesOut(read->d_name, length)) &&
          (!useShort || shortFilter.RulesOut(read->d_name, length))) {
        continue;
      }
    }
    entry = ZnDirectoryEntry();
    entry.name.unixname = ZnCString(read->d_name);
    ListedNames(entry.name);
    bool match = false;
    if (useShort) {
      match = HasWildcards() ? WildcardMatchW311(shortPattern, entry.name.shortname)
                             : ZnCaseLessCompare(shortPattern, entry.name.shortname);
    }
    if (!match && useLong) {
      match = HasWildcards() ? WildcardMatchW95(longPattern, entry.name.longname)
                             : Meet(longPattern, entry.name) != Meets::Not;
    }
    if (!match) continue;
    // An entry whose status cannot be read (gone since, or out of reach) is
    // left out rather than sent with empty fields; without a descriptor to
    // read it with, no other entry could be read either.
    const uint32_t status = UpdateEntry(entry, nullptr);
    if (status == ZnSMBErr::ERRDOS_ERRnofids) return status;
    if (status != 0) continue;
    if (FilterByAttributes()) {
      SetSearchAttributes(static_cast<uint16_t>(SearchAttributes() | kReadOnlyAndArchive));
      // The high byte names attributes an entry must have (and so may have).
      const uint16_t must = static_cast<uint16_t>((SearchAttributes() >> 8) & kMustHaveBits);
      const uint16_t wanted = static_cast<uint16_t>((SearchAttributes() | must) & 0xFF);
      if ((entry.attributes & 0xFF & ~wanted) != 0) continue;
      if ((entry.attributes & must) != must) continue;
    }
    entry.position = positions_->IndexOf(telldir(dirp_));
    return 0;
  }
}

void ZnUnixDirectory::CheckEndResume(bool keep) {
  if (streamInUse == dirp_) streamInUse = nullptr;
  if (keep && (SearchAttributes() & 0xFF) != kVolumeOnly) {
    if (ShortNamesOnly()) {
      ShortHelper::Save(id_, *this);
    } else {
      LongHelper::Save(id_, *this);
    }
    return;
  }
  if (ShortNamesOnly()) {
    ShortHelper::Release(id_);
  } else {
    LongHelper::Release(id_);
  }
}
