// What every library precompiles once: the standard headers most of their
// files include, directly or through the foundation's headers. Parsing these
// was about a third of the cost of compiling a library file.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>
