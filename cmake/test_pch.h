// What every test program precompiles once: GoogleTest and the standard
// headers most tests use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>
