/*
 * Turns an administrator's command template and a set of placeholder values into one Tcl list, and
 * prepares such a list for logging. Build converts the template to UTF-8, splits it into words,
 * replaces placeholders inside each word and merges the words again, so a value with spaces stays
 * within the word it was put in. Splitting and merging share one table of Tcl functions, loaded
 * once per process. Merging relies on an earlier successful split, because the split is where a
 * missing library is noticed.
 */
#include "shares/ZnPrintCommand.h"

#include <dlfcn.h>
#include <tcl.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnCodesetConverter.h"

namespace {

// Allocated once and never deleted, so the path stays usable while other static objects are
// destroyed at exit.
std::string& HelperOverride() {
  static std::string* path = new std::string;
  return *path;
}

// Tcl is loaded at the first print command rather than linked: linked, every
// session engine would carry its relocated data from start-up on.
struct TclLists {
  decltype(&Tcl_SplitList) split = nullptr;
  decltype(&Tcl_Merge) merge = nullptr;
  decltype(&Tcl_Free) free = nullptr;
};

// Null when the library or one of its functions is missing.
const TclLists* Tcl() {
  // The initialiser runs once, even with several threads. A failed load is remembered as null and
  // not tried again.
  static const TclLists* const loaded = []() -> const TclLists* {
    void* library = dlopen(QLN_TCL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    auto* start = reinterpret_cast<decltype(&Tcl_FindExecutable)>(dlsym(library, "Tcl_FindExecutable"));
    auto* lists = new TclLists;
    lists->split = reinterpret_cast<decltype(&Tcl_SplitList)>(dlsym(library, "Tcl_SplitList"));
    lists->merge = reinterpret_cast<decltype(&Tcl_Merge)>(dlsym(library, "Tcl_Merge"));
    lists->free = reinterpret_cast<decltype(&Tcl_Free)>(dlsym(library, "Tcl_Free"));
    if (start == nullptr || lists->split == nullptr || lists->merge == nullptr || lists->free == nullptr) {
      delete lists;
      return nullptr;
    }
    // Tcl_FindExecutable also sets up Tcl's own subsystems, so it runs before the first split or
    // merge.
    start(nullptr);
    return lists;
  }();
  return loaded;
}

std::string Utf8(const ZnUniString& text) {
  const ZnByteBuffer bytes = text.AsEncoding(ZnCodesetConverter::kUTF8, 0);
  return std::string(reinterpret_cast<const char*>(bytes.Data()), bytes.Length());
}

// A value that a program would take as an option or the shell as a redirection.
bool StartsBadly(const std::string& value) {
  if (value.empty()) return false;
  const char c = value[0];
  // compare looks at two characters at most: "2>&1" is refused, while "2" and "20" pass.
  return c == '-' || c == '|' || c == '<' || c == '>' || c == '&' || value.compare(0, 2, "2>") == 0;
}

// The explicit length 3 keeps the leading NUL in the set; without it the literal would end there
// and give an empty set.
bool HasBreak(const std::string& value) { return value.find_first_of(std::string("\0\r\n", 3)) != std::string::npos; }

// Owns the word vector Tcl_SplitList hands out.
struct SplitWords {
  int count = 0;
  const char** words = nullptr;
  ~SplitWords() {
    // Tcl_SplitList puts the pointers and the words into one block, so a single free releases
    // both.
    if (words != nullptr) Tcl()->free(reinterpret_cast<char*>(words));
  }
  bool Split(const std::string& list) {
    const TclLists* tcl = Tcl();
    return tcl != nullptr && tcl->split(nullptr, list.c_str(), &count, &words) == TCL_OK;
  }
};

using Pair = std::pair<std::string, std::string>;

// The first matching pair wins, so order matters if one pattern is a prefix of another. A pattern
// must not be empty, or Build would match it without moving forward.
const Pair* PatternAt(const std::vector<Pair>& pairs, const std::string& word, size_t at) {
  for (const Pair& p : pairs) {
    if (word.compare(at, p.first.size(), p.first) == 0) return &p;
  }
  return nullptr;
}

std::string Merge(const std::vector<std::string>& words) {
  std::vector<const char*> pointers;
  pointers.reserve(words.size());
  for (const std::string& w : words) pointers.push_back(w.c_str());
  // Only called on words a split gave, so the library is there.
  char* merged = Tcl()->merge(static_cast<int>(pointers.size()), pointers.data());
  std::string list(merged);
  Tcl()->free(merged);
  return list;
}

}  // namespace

bool ZnPrintCommand::Build(const ZnUniString& command, const ZnPrintSubstitutions& substitutions, std::string& list,
                           std::string& why) {
  list.clear();
  const std::string text = Utf8(command);
  // Tcl gets the text through c_str(), which would end at the first NUL and drop the rest
  // unnoticed.
  if (text.find('\0') != std::string::npos) {
    why = "the command holds a NUL";
    return false;
  }
  SplitWords split;
  if (!split.Split(text)) {
    why = "the command is not a well-formed list";
    return false;
  }
  std::vector<Pair> pairs;
  for (const ZnPrintSubstitution& s : substitutions) pairs.emplace_back(s.pattern, Utf8(s.value));

  std::vector<std::string> words;
  for (int i = 0; i < split.count; ++i) {
    const std::string word = split.words[i];
    std::string out;
    size_t at = 0;
    // With "%pn%" set to "lp1", the word "-P%pn%" becomes "-Plp1". A '%' that begins no known
    // pattern is copied as it stands.
    while (at < word.size()) {
      const Pair* match = word[at] == '%' ? PatternAt(pairs, word, at) : nullptr;
      if (match == nullptr) {
        out.push_back(word[at++]);
        continue;
      }
      const std::string& value = match->second;
      if (HasBreak(value)) {
        why = "the value of " + match->first + " holds NUL, CR or LF";
        return false;
      }
      // Only the start of a word matters: the value "-x" is refused for "%ji%" but accepted for
      // "job%ji%". After an empty value the word is still empty, so the next value is checked too.
      if (out.empty() && StartsBadly(value)) {
        why = "the value of " + match->first + " would start a word with \"" + value.substr(0, 2) + "\"";
        return false;
      }
      out += value;
      at += match->first.size();
    }
    words.push_back(out);
  }
  list = Merge(words);
  return true;
}

std::string ZnPrintCommand::ForLog(const std::string& list) {
  SplitWords split;
  // Text that does not split cannot be masked word by word, so it is withheld whole if it mentions
  // the option.
  if (!split.Split(list)) return list.find("--password") == std::string::npos ? list : "(not shown)";
  std::vector<std::string> words;
  bool hide = false;
  for (int i = 0; i < split.count; ++i) {
    words.push_back(hide ? "***" : split.words[i]);
    hide = std::strcmp(split.words[i], "--password") == 0;
  }
  return Merge(words);
}

ZnUniString ZnPrintCommand::Text(const std::string& utf8) {
  return ZnUniString::CreateFrom(utf8.data(), static_cast<unsigned int>(utf8.size()), ZnCodesetConverter::kUTF8, 0);
}

std::string ZnPrintCommand::HelperPath() {
  if (!HelperOverride().empty()) return HelperOverride();
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  // readlink adds no terminating NUL, so the string is built from the returned length.
  if (n <= 0) return std::string();
  std::string path(self, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return path.substr(0, slash + 1) + "qlnprint";
}

// An empty path ends the override, and HelperPath again looks beside the running program.
void ZnPrintCommand::SetHelperPath(const std::string& path) { HelperOverride() = path; }
