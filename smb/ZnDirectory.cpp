/*
 * Turns a client's search pattern into one normal form and tests names against it under long-name
 * or 8.3 rules; the virtual methods here are plain defaults that search nothing, for derived
 * classes to replace. SetSearchName fills the stored forms of the pattern and reads
 * shortNamesOnly_ while doing so, so that flag must be set first. The 8.3 matcher rewrites its
 * pattern and hands it to the long-name matcher. That one lowers the name but not the pattern, so
 * both need a pattern already in lower case, as SetSearchName stores it.
 */
#include "smb/ZnDirectory.h"

#include "smb/ZnSMBError.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFF;

uint32_t LastDot(const ZnUniString& s) {
  for (uint32_t i = s.Length(); i > 0; --i) {
    if (s.CharAt(i - 1) == '.') return i - 1;
  }
  return kNone;
}

bool HasWildcard(const ZnUniString& s) {
  return s.SearchFrom(0, static_cast<uint16_t>('?')) != kNone || s.SearchFrom(0, static_cast<uint16_t>('*')) != kNone;
}

void ReplaceAll(ZnUniString& s, uint16_t from, uint16_t to) {
  for (uint32_t i = 0; i < s.Length(); ++i) {
    if (s.CharAt(i) == from) s.Set(i, to);
  }
}

bool OnlyQuestionMarks(const ZnUniString& s) {
  for (uint32_t i = 0; i < s.Length(); ++i) {
    if (s.CharAt(i) != '?') return false;
  }
  // An empty string gives false, so RewriteHalf keeps an empty half empty instead of making it
  // "*".
  return s.Length() != 0;
}

// One half of an 8.3 pattern with its first '?' that follows another
// character turned into '*' (the run of '?' there dropped); after that point
// the copy stops at stopAfterStar.
ZnUniString RewriteHalf(const ZnUniString& half, uint16_t stopAfterStar) {
  if (OnlyQuestionMarks(half)) return ZnUniString("*");
  ZnUniString out;
  bool copiedOther = false;
  uint32_t i = 0;
  for (; i < half.Length(); ++i) {
    const uint16_t c = half.CharAt(i);
    if (c == '?' && copiedOther) break;
    if (c != '?') copiedOther = true;
    out.Append(c);
  }
  if (i == half.Length()) return out;
  out.Append('*');
  while (i < half.Length() && half.CharAt(i) == '?') ++i;
  for (; i < half.Length(); ++i) {
    const uint16_t c = half.CharAt(i);
    if (c == stopAfterStar) break;
    out.Append(c);
  }
  return out;
}

}  // namespace

bool ZnDirectory::Descend(const ZnDList<ZnUniString>&, uint32_t, ZnDirectoryEntry&) { return false; }

uint32_t ZnDirectory::UpdateEntry(ZnDirectoryEntry&, struct stat*) { return 0; }

uint32_t ZnDirectory::StartSearch() { return ZnSMBErr::ERRDOS_ERRbadpath; }

uint32_t ZnDirectory::Resume(unsigned int, unsigned int, unsigned int) { return ZnSMBErr::ERRDOS_ERRnofiles; }

uint32_t ZnDirectory::Next(ZnDirectoryEntry&) { return ZnSMBErr::ERRDOS_ERRnofiles; }

void ZnDirectory::CheckEndResume(bool) {}

unsigned int ZnDirectory::ServerID() { return 0; }

unsigned int ZnDirectory::Reserved() { return 0; }

void ZnDirectory::SetSearchName(const ZnUniString& name) {
  ZnUniString pattern = name;
  // These replacements come before the comparisons and the wildcard test, which know just '?', '.'
  // and '*': a long-name pattern <"* becomes "*.*" and then "*".
  ReplaceAll(pattern, '>', '?');
  ReplaceAll(pattern, '"', '.');
  ReplaceAll(pattern, '<', '*');
  if (shortNamesOnly_ != 0) {
    if (pattern.Length() == 0 || pattern == ZnUniString("????????.???")) pattern = ZnUniString("*.*");
  } else {
    if (pattern.Length() == 0 || pattern == ZnUniString("*.*")) pattern = ZnUniString("*");
  }
  hasWildcards_ = HasWildcard(pattern) ? 1 : 0;
  // Taken before the pattern is lowered, which would lose the client's case.
  writtenName_ = hasWildcards_ != 0 ? ZnUniString() : pattern;
  pattern = pattern.Lowered();
  searchName_ = pattern;

  const uint32_t dot = LastDot(pattern);
  const ZnUniString base = dot == kNone ? pattern : pattern.SubString(0, dot);
  const ZnUniString extension = dot == kNone ? ZnUniString() : pattern.SubString(dot + 1, kNone);
  shortSearchName_ = ZnUniString();
  // A pattern that cannot be an 8.3 name leaves the short form empty: "report.html" has a
  // four-letter extension. "readme." passes and is stored without its dot.
  if (base.Length() > 8 || extension.Length() > 3) return;
  shortSearchName_ = extension.Length() == 0 ? base : base + ZnUniString(".") + extension;
}

bool ZnDirectory::WildcardMatchW95(const ZnUniString& patternIn, const ZnUniString& nameIn) {
  if (patternIn == ZnUniString("*")) return true;
  ZnUniString p = patternIn;
  ZnUniString n = nameIn.Lowered();
  const uint32_t nd = LastDot(n);
  // A final dot asks for a name without any dot: "abc." matches "abc" but not "abc.txt".
  if (p.Length() != 0 && p.CharAt(p.Length() - 1) == '.') {
    if (nd != kNone) return false;
    p.Truncate(p.Length() - 1);
  }
  if (p.Length() >= 2 && p.CharAt(p.Length() - 1) == '*' && p.CharAt(p.Length() - 2) == '.') {
    const uint32_t pd = p.Length() - 2;
    if (pd != 0) {
      p.Truncate(pd);
      // With ".*" cut from the pattern, the name loses its last extension too, so "foo.*" matches
      // both "foo.txt" and "foo". A name whose last dot comes first, such as ".profile", stays
      // whole.
      if (nd != kNone && nd != 0) n.Truncate(nd);
    }
  }

  const uint32_t plen = p.Length();
  const uint32_t nlen = n.Length();
  uint32_t pi = 0;
  uint32_t ni = 0;
  uint32_t star = kNone;
  // Where in the name the character after the latest '*' was found; a retry starts one past it, so
  // mark grows each time and the loop ends.
  uint32_t mark = kNone;
  for (;;) {
    if (pi == plen && ni == nlen) return true;
    if (pi == plen) {
      if (star == kNone || mark == kNone) return false;
      ni = mark + 1;
      pi = star;
      continue;
    }
    // The name is used up, so what remains of the pattern may be nothing but '*'.
    if (ni == nlen) {
      while (pi < plen && p.CharAt(pi) == '*') ++pi;
      return pi == plen;
    }
    const uint16_t pc = p.CharAt(pi);
    if (pc == n.CharAt(ni) || pc == '?') {
      ++pi;
      ++ni;
      continue;
    }
    if (pc == '*') {
      star = pi;
      ++pi;
      if (pi == plen) return true;
      // The character after '*' is sought literally.
      const uint16_t wanted = p.CharAt(pi);
      uint32_t at = ni;
      while (at < nlen && n.CharAt(at) != wanted) ++at;
      if (at == nlen) return false;
      mark = at;
      ++pi;
      ni = at + 1;
      continue;
    }
    // Retry from the last '*' with a later hit. For "*ab" and "aab" the first 'a' is followed by
    // 'a', not 'b'; the search resumes at index 1, finds the second 'a', and 'b' then matches.
    if (star == kNone || mark == kNone) return false;
    ni = mark + 1;
    pi = star;
  }
}

bool ZnDirectory::WildcardMatchW311(const ZnUniString& pattern, const ZnUniString& name) {
  if (pattern == ZnUniString("*.*")) return true;
  // The directory's own entries are listed by "*" too, as DOS lists them.
  if (pattern == ZnUniString("*") && (name == ZnUniString(".") || name == ZnUniString(".."))) return true;
  const uint32_t pdot = pattern.SearchFrom(0, static_cast<uint16_t>('.'));
  const uint32_t ndot = name.SearchFrom(0, static_cast<uint16_t>('.'));
  const ZnUniString pbase = pdot == kNone ? pattern : pattern.SubString(0, pdot);
  const ZnUniString pext = pdot == kNone ? ZnUniString() : pattern.SubString(pdot + 1, kNone);
  const uint32_t nbase = ndot == kNone ? name.Length() : ndot;
  const uint32_t next = ndot == kNone ? 0 : name.Length() - ndot - 1;
  if (nbase > pbase.Length() && !(pbase == ZnUniString("*"))) return false;
  if (next > pext.Length()) return false;

  ZnUniString rewritten = RewriteHalf(pbase, 0xFFFF);
  if (pdot != kNone) rewritten.Append('.');
  rewritten = rewritten + RewriteHalf(pext, '.');
  // A pattern without a dot gets one at its end, which makes the long-name matcher refuse names
  // that have an extension.
  if (rewritten.SearchFrom(0, static_cast<uint16_t>('.')) == kNone) rewritten.Append('.');
  return WildcardMatchW95(rewritten, name);
}
