// The registrations both event loops keep: descriptor tables with their sets,
// and timeouts in due order.
#include "system/ZnEventRegistry.h"

#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace eventregistry_test {

// Keeps each event it is sent, in order of arrival, and then runs an optional hook, through which
// a test can act on the registry from inside a dispatch.
class Recorder : public ZnCallback<ZnEvent::cbdispatch> {
 public:
  explicit Recorder(std::function<void(ZnEvent::cbdispatch)> on = nullptr) : on(std::move(on)) {}
  void Dispatch(ZnEvent::cbdispatch event) override {
    events.push_back(event);
    if (on) on(event);
  }
  std::vector<ZnEvent::cbdispatch> events;
  std::function<void(ZnEvent::cbdispatch)> on;
};

TEST(EventRegistryFiles, AddReplacesAndKeepsBothSetsOneSize) {
  ZnEventRegistry registry;
  Recorder first, second;
  ASSERT_TRUE(registry.AddFile(700, true, false, &first));
  ASSERT_TRUE(registry.AddFile(700, true, false, &second));
  EXPECT_TRUE(registry.ReadSet().IsSet(700));
  EXPECT_FALSE(registry.WriteSet().IsSet(700));
  // Only the read set holds a bit for 700, yet both sets must report the same number of words.
  EXPECT_EQ(registry.ReadSet().WordCount(), registry.WriteSet().WordCount());
  EXPECT_TRUE(registry.IsRegistered(700, false));
  EXPECT_FALSE(registry.IsRegistered(700, true));

  registry.DispatchFile(700, false);
  // Nothing is registered for writing on 700, so this dispatch reaches neither recorder and second
  // ends with a single event.
  registry.DispatchFile(700, true);
  EXPECT_TRUE(first.events.empty());
  EXPECT_EQ(second.events, std::vector<ZnEvent::cbdispatch>{ZnEvent::Happened});
}

TEST(EventRegistryFiles, RefusesANumberNoDescriptorCanHave) {
  ZnEventRegistry registry;
  Recorder callback;
  EXPECT_FALSE(registry.AddFile(1u << 26, true, true, &callback));
  EXPECT_FALSE(registry.IsRegistered(1u << 26, false));
}

TEST(EventRegistryFiles, RemoveTakesOneDirectionAndNeverGrowsTheSets) {
  ZnEventRegistry registry;
  Recorder callback;
  registry.AddFile(5, true, true, &callback);
  const unsigned int words = registry.ReadSet().WordCount();

  registry.RemoveFile(5, true, false);
  EXPECT_FALSE(registry.IsRegistered(5, false));
  EXPECT_FALSE(registry.ReadSet().IsSet(5));
  EXPECT_TRUE(registry.IsRegistered(5, true));
  EXPECT_TRUE(registry.WriteSet().IsSet(5));

  // 100000 was never added. Growing the sets to reach it would show as a word count above the one
  // taken while only 5 was registered.
  registry.RemoveFile(100000, true, true);
  EXPECT_EQ(registry.ReadSet().WordCount(), words);
  EXPECT_EQ(registry.WriteSet().WordCount(), words);
  EXPECT_TRUE(callback.events.empty());
}

TEST(EventRegistryTimeouts, FireTakesTheEarliest) {
  ZnEventRegistry registry;
  Recorder late, early;
  // Added latest first, so the order of adding cannot pass for the order of due times.
  registry.AddTimeout(ZnTimeVal(20, 0), &late);
  registry.AddTimeout(ZnTimeVal(10, 5), &early);
  ASSERT_EQ(registry.FirstTimeout()->callback, &early);

  registry.FireFirstTimeout();
  EXPECT_EQ(early.events, std::vector<ZnEvent::cbdispatch>{ZnEvent::Happened});
  EXPECT_TRUE(late.events.empty());
  // Firing also unlists the timeout: two were added and one is left.
  EXPECT_EQ(registry.TimeoutCount(), 1u);
}

TEST(EventRegistryTimeouts, RemoveTellsTheCallbackWhenAsked) {
  struct Case {
    ZnEventRegistry::TellRemoved tell;
    unsigned int countSeen;
  };
  for (const Case& c :
       {Case{ZnEventRegistry::TellRemoved::whileListed, 2u}, Case{ZnEventRegistry::TellRemoved::afterUnlisting, 1u}}) {
    ZnEventRegistry registry;
    unsigned int seen = 0;
    Recorder other;
    // Reads the count from inside RemoveTimeout, so seen tells whether the entry was still listed
    // when the callback heard of it: 2 before unlisting, 1 after.
    Recorder removed([&](ZnEvent::cbdispatch) { seen = registry.TimeoutCount(); });
    registry.AddTimeout(ZnTimeVal(10, 0), &other);
    registry.AddTimeout(ZnTimeVal(20, 0), &removed);

    // Time and callback must both match an entry. (20, 1) with removed and (20, 0) with other each
    // miss on one of them, and neither miss sends an event.
    EXPECT_FALSE(registry.RemoveTimeout(ZnTimeVal(20, 1), &removed, c.tell));
    EXPECT_FALSE(registry.RemoveTimeout(ZnTimeVal(20, 0), &other, c.tell));
    ASSERT_TRUE(registry.RemoveTimeout(ZnTimeVal(20, 0), &removed, c.tell));
    EXPECT_EQ(removed.events, std::vector<ZnEvent::cbdispatch>{ZnEvent::Removed});
    EXPECT_EQ(seen, c.countSeen);
    EXPECT_EQ(registry.TimeoutCount(), 1u);
    EXPECT_TRUE(other.events.empty());
  }
}

// Work without a descriptor: each listed once, served once a turn in the
// order added, what a turn adds waiting for the next, and what goes away
// meanwhile (its owner ended by another's work) never dispatched.
TEST(EventRegistryReady, EachTurnServesWhatWasListedBeforeItOnce) {
  ZnEventRegistry registry;
  std::vector<char> order;
  // The recorders a and b are built before c exists, so their hooks capture this pointer by
  // reference and read it when dispatched, once it points to c.
  Recorder* ended = nullptr;
  Recorder a([&](ZnEvent::cbdispatch) {
    order.push_back('a');
    registry.AddReady(ended);
  });
  Recorder b([&](ZnEvent::cbdispatch) {
    order.push_back('b');
    registry.RemoveReady(ended);
  });
  Recorder c([&](ZnEvent::cbdispatch) { order.push_back('c'); });
  ended = &c;

  registry.AddReady(&a);
  registry.AddReady(&b);
  // The second add of a changes nothing, so the list is a, b, c.
  registry.AddReady(&a);
  registry.AddReady(&c);
  EXPECT_TRUE(registry.HasReady());
  registry.TakeReady();
  // Taking the list leaves nothing waiting for the next turn, so this is false although a, b and c
  // have yet to be served.
  EXPECT_FALSE(registry.HasReady());
  // a lists c again for the next turn; b then ends c, listed in both.
  registry.DispatchReady();
  EXPECT_EQ(order, (std::vector<char>{'a', 'b'}));
  EXPECT_FALSE(registry.HasReady());

  registry.AddReady(&c);
  registry.TakeReady();
  registry.AddReady(&a);
  registry.DispatchReady();
  EXPECT_EQ(order, (std::vector<char>{'a', 'b', 'c'}));
  EXPECT_TRUE(registry.HasReady()) << "added after the turn took its work";
}

}  // namespace eventregistry_test
