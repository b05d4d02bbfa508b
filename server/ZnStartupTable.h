#pragma once
// The connections that have not logged on yet, shared by the session manager
// and every engine it forks, so that silent connections are bounded per
// client address and in total whichever engine holds them, and a full table
// is shared fairly between client addresses.

#include <pthread.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class ZnStartupTable {
 public:
  // Built-in bounds. A client logs on within milliseconds of connecting, so
  // even a room of machines behind one address seldom has more than a few
  // dozen connections starting at once; a quarter of the built-in engine
  // limit leaves the other engines to users who have logged on.
  static constexpr unsigned int kDefaultTotal = 4096;
  static constexpr unsigned int kDefaultPerSource = 64;

  // A table of `total` places, mapped shared so that processes forked later
  // use the same one; nullptr when it cannot be mapped (then nothing is
  // bounded). A per-source bound of 0 means none.
  static std::unique_ptr<ZnStartupTable> Create(unsigned int total, unsigned int perSource);
  ~ZnStartupTable();
  ZnStartupTable(const ZnStartupTable&) = delete;
  ZnStartupTable& operator=(const ZnStartupTable&) = delete;

  unsigned int Total() const { return total; }
  unsigned int PerSource() const { return perSource; }

  // A place held by one connection: its index and the token that tells it
  // from whoever held the place before or after.
  struct Place {
    int index = -1;
    uint64_t token = 0;
    bool Held() const { return index >= 0; }
  };
  enum Refusal {
    kNotRefused = 0,
    // The client's address already holds its bound.
    kAddressBound,
    // Every place is taken and the client's address holds too many of them
    // to take one from another address.
    kAddressShare,
  };
  struct Admission {
    Refusal refused = kNotRefused;
    Place place;
    // When every place was taken: the process whose connection lost its
    // place to this one, and must drop it; 0 for none.
    long displaced = 0;
  };
  // When every place is taken, the address holding the most gives up its
  // quietest connection, and only to an address that then still holds
  // fewer: a flood from some addresses never pushes out a client from
  // another, and two floods never trade places back and forth.
  // `now` is any clock that only moves forward, shared by the processes.
  Admission Admit(uint32_t source, long pid, int64_t now);
  // The connection took a step toward logging on: it is not silent.
  void Heard(const Place& place, int64_t now);
  // The connection logged on or ended; a place taken by another meanwhile
  // is left to it.
  void Release(const Place& place);
  // False once the place went to another connection.
  bool Holds(const Place& place);
  // The places of a process that has ended.
  void ReleaseProcess(long pid);
  // The place moves with its connection to the engine that serves it
  // alone, where a guest or anonymous session keeps it; false once it went
  // to another connection.
  bool Move(const Place& place, long pid);
  // Every engine is taken and a logon with a password needs one: the
  // quietest connection served alone on a place gives it up. The pid of
  // its engine, which must drop it, or 0 when there is none.
  long DisplaceQuietestEngine();
  // Places in use; for tests and reports.
  unsigned int InUse();

 private:
  struct Slot {
    long pid;  // 0: free
    uint32_t source;
    uint64_t token;
    int64_t heard;
    // Served by an engine of its own.
    bool alone;
  };
  struct Shared {
    pthread_mutex_t lock;
    uint64_t nextToken;
  };
  class Guard;

  // Under the lock, with every place taken: the place to give up, or -1 when
  // the newcomer's address (holding `fromSource`) may take none. `held`
  // lists the places in use by address; it is sorted.
  int Victim(std::vector<std::pair<uint32_t, int>>& held, unsigned int fromSource) const;

  ZnStartupTable(Shared* shared, Slot* slots, size_t bytes, unsigned int total, unsigned int perSource)
      : shared(shared), slots(slots), bytes(bytes), total(total), perSource(perSource) {}

  Shared* shared;
  // The places follow the shared header in the same mapping.
  Slot* slots;
  size_t bytes;
  unsigned int total;
  unsigned int perSource;
};
