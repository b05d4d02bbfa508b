/*
 * Exercises the callback classes from the receiving side: a test binds a callback object to a
 * target, fires it with Dispatch and then inspects what the target recorded. The targets are small
 * recorders that push their arguments into vectors or globals, so the order of dispatches can be
 * read back. The bindings covered are a member function, a member function with a stored data
 * value, and a plain function. Where a test checks the first argument, it has to be the address of
 * the callback that fired, which tells an original from its copy.
 */
#include "foundation/ZnCallback.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace callback_test {

struct Base {
  virtual ~Base() = default;
  virtual void OnEvent(ZnCallback<ZnEvent::cbdispatch>* cb, ZnEvent::cbdispatch e) {
    calls.push_back("base");
    lastCb = cb;
    lastEvent = e;
  }
  std::vector<std::string> calls;
  ZnCallback<ZnEvent::cbdispatch>* lastCb = nullptr;
  ZnEvent::cbdispatch lastEvent = ZnEvent::Happened;
};

struct Derived : Base {
  void OnEvent(ZnCallback<ZnEvent::cbdispatch>* cb, ZnEvent::cbdispatch e) override {
    calls.push_back("derived");
    lastCb = cb;
    lastEvent = e;
  }
};

TEST(Callback, VirtualMemberDispatchesOverride) {
  Derived d;
  // The member pointer names Base::OnEvent, but a call through a pointer to a virtual member picks
  // the override of the object's real type, so calls receives "derived" and not "base".
  ZnSimpleCallback<ZnEvent::cbdispatch, Base> cb(&d, &Base::OnEvent);
  ZnCallback<ZnEvent::cbdispatch>* iface = &cb;
  iface->Dispatch(ZnEvent::Removed);
  ASSERT_EQ(d.calls, std::vector<std::string>{"derived"});
  EXPECT_EQ(d.lastCb, iface);
  EXPECT_EQ(d.lastEvent, ZnEvent::Removed);

  ZnSimpleCallback<ZnEvent::cbdispatch, Base> copy(cb);
  copy.Dispatch(ZnEvent::Happened);
  EXPECT_EQ(d.calls.size(), 2u);
  EXPECT_EQ(d.lastCb, &copy);  // the copy passes itself along
}

struct Workgroup {
  std::string name;
};

struct Receiver {
  void WithInt(ZnCallback<bool>* cb, bool ok, unsigned int data) { seen.push_back({cb, ok, data}); }
  void WithClass(ZnCallback<int>*, int, Workgroup w) {
    names.push_back(w.name);
    // w is a by-value parameter, so this write must not reach the data held by the callback; the
    // second dispatch has to deliver "WG" again.
    w.name = "changed";
  }
  void WithPointer(ZnCallback<bool>*, bool ok, const char* p) { answers.push_back(ok ? p : "-"); }
  struct Seen {
    ZnCallback<bool>* cb;
    bool ok;
    unsigned int data;
  };
  std::vector<Seen> seen;
  std::vector<std::string> names;
  std::vector<std::string> answers;
};

TEST(Callback, WithDataCopiesAndPassesData) {
  Receiver r;
  ZnCallbackWithData<bool, Receiver, unsigned int> cb(&r, 10u, &Receiver::WithInt);
  auto copy = cb;
  copy.data = 11;
  cb.Dispatch(true);
  copy.Dispatch(false);
  ASSERT_EQ(r.seen.size(), 2u);
  EXPECT_EQ(r.seen[0].cb, &cb);
  EXPECT_TRUE(r.seen[0].ok);
  EXPECT_EQ(r.seen[0].data, 10u);  // the original keeps its value
  EXPECT_EQ(r.seen[1].cb, &copy);
  EXPECT_EQ(r.seen[1].data, 11u);

  ZnCallbackWithData<int, Receiver, Workgroup> wcb(&r, Workgroup{"WG"}, &Receiver::WithClass);
  wcb.Dispatch(0);
  wcb.Dispatch(0);
  EXPECT_EQ(r.names, (std::vector<std::string>{"WG", "WG"}));
  EXPECT_EQ(wcb.data.name, "WG");
}

TEST(Callback, DispatcherStoresValueBeforeDispatch) {
  Receiver r;
  auto* owned = new ZnCallbackWithData<bool, Receiver, const char*>(&r, "initial", &Receiver::WithPointer);
  ZnBaseCallbackWithData<bool, const char*>* asker = owned;
  // This base type does not mention Receiver, so code that knows just the two value types can
  // replace "initial" before it fires the callback.
  asker->data = "answer";
  asker->Dispatch(true);
  EXPECT_EQ(r.answers, std::vector<std::string>{"answer"});
  ZnCallback<bool>* iface = owned;
  delete iface;  // handlers delete their callback through the interface
}

int staticCalls = 0;
ZnCallback<int>* staticLast = nullptr;
void StaticTarget(ZnCallback<int>* cb, int e) {
  // Adding e instead of counting calls lets one total show both that the target ran and which
  // value it got: a single Dispatch(5) gives 5.
  staticCalls += e;
  staticLast = cb;
}

TEST(Callback, StaticCallbackPassesItself) {
  ZnStaticCallback<int> cb(&StaticTarget);
  cb.Dispatch(5);
  EXPECT_EQ(staticCalls, 5);
  EXPECT_EQ(staticLast, &cb);
}

}  // namespace callback_test
