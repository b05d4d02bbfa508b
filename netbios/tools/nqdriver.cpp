// Drives one name query or node-status request and prints what came back:
//   nqdriver lookup NAME TYPE ADDRESS... [-r RETRIES] [-t MS]
//   nqdriver bcast NAME TYPE [-r RETRIES] [-t MS]     (B flag set)
//   nqdriver status ADDRESS [-r RETRIES] [-t MS]
// One line per address or name, then "callbacks N result R"; exit 0 on an
// answer, 1 on none, 2 when the query could not start.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "netbios/ZnNBTNameQuery.h"
#include "netbios/tests/query_wait.h"
#include "system/ZnEventLoop.h"

namespace {

using query_wait::Outcome;

std::string Text(const ZnUniString& s) {
  std::string out;
  for (uint32_t i = 0; i < s.Length(); ++i) out.push_back(static_cast<char>(s.CharAt(i) & 0xFF));
  return out;
}

int Usage() {
  std::fprintf(stderr,
               "usage: nqdriver lookup NAME TYPE ADDRESS... | bcast NAME TYPE | status ADDRESS"
               " [-r RETRIES] [-t MS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string mode = argv[1];
  std::vector<std::string> words;
  int retries = 0;
  unsigned long ms = 1000;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "-r") == 0 && i + 1 < argc) {
      retries = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "-t") == 0 && i + 1 < argc) {
      ms = std::strtoul(argv[++i], nullptr, 10);
    } else {
      words.push_back(argv[i]);
    }
  }
  const ZnTimeVal timeout(static_cast<uint32_t>(ms / 1000), static_cast<uint32_t>(ms % 1000 * 1000));

  ZnEventLoop loop(nullptr);
  ZnNBTNameQuery query(&loop, 0);
  Outcome outcome{&loop};
  ZnSimpleCallback<bool, Outcome> callback(&outcome, &Outcome::On);
  int started = 0;
  if (mode == "status" && words.size() == 1) {
    ZnMachine target("", ZnMachine::kWorkstation);
    ZnInetAddr at;
    if (!at.FromString(words[0].c_str(), false)) return Usage();
    target.Name(at);
    started = query.NodeStatus(target, &callback, retries, timeout, false);
  } else if ((mode == "lookup" && words.size() >= 3) || (mode == "bcast" && words.size() == 2)) {
    ZnMachine name(words[0].c_str(), static_cast<ZnMachine::nameType>(std::strtoul(words[1].c_str(), nullptr, 0)));
    if (mode == "bcast") {
      started = query.BroadcastLookup(name, &callback, retries, timeout);
    } else {
      ZnDList<ZnInetAddr> to(4);
      for (size_t i = 2; i < words.size(); ++i) {
        ZnInetAddr a;
        if (!a.FromString(words[i].c_str(), false)) return Usage();
        to.Insert(a);
      }
      started = query.Lookup(name, to, &callback, retries, timeout, false);
    }
  } else {
    return Usage();
  }
  if (!started) {
    std::printf("not started\n");
    return 2;
  }
  loop.EnterEventLoop();
  // Any further callback would arrive within one more timeout.
  query_wait::RunFor(loop, timeout);

  if (outcome.result) {
    if (mode == "status") {
      ZnDList<ZnMachine> names(8);
      query.NodeStatusResults(names);
      ZnDListIterator<ZnMachine> it(names);
      while (it++) {
        std::printf("name %s<%02x> %s\n", Text(it.Current()->TrimmedName()).c_str(), it.Current()->Type(),
                    Text(it.Current()->Address().AsString(true)).c_str());
      }
    } else {
      ZnDList<ZnInetAddr> addresses(4);
      query.LookupResults(addresses);
      ZnDListIterator<ZnInetAddr> it(addresses);
      while (it++) std::printf("address %s\n", Text(it.Current()->AsString(false)).c_str());
    }
    std::printf("responder %s\n", Text(query.Responder().AsString(false)).c_str());
  }
  std::printf("callbacks %d result %d\n", outcome.calls, outcome.result ? 1 : 0);
  return outcome.result ? 0 : 1;
}
