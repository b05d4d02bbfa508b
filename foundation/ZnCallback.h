#pragma once
// Callback objects: an event source calls Dispatch(event) and the callback
// forwards it, with itself, to a member of its owner or to a plain function.

// The value every event-loop callback receives.
struct ZnEvent {
  enum cbdispatch {
    Happened = 0,  // the descriptor is ready, the timeout is due, the signal came
    Removed = 1,   // a pending timeout was removed before it fell due
  };
};

template <class E>
class ZnCallback {
 public:
  virtual void Dispatch(E event) = 0;
  // Handlers that end a sequence delete their callback through this interface.
  virtual ~ZnCallback() = default;

 protected:
  ZnCallback() = default;
  ZnCallback(const ZnCallback&) = default;
  ZnCallback& operator=(const ZnCallback&) { return *this; }
};

template <class E, class C>
class ZnSimpleCallback : public ZnCallback<E> {
 public:
  using Member = void (C::*)(ZnCallback<E>*, E);

  ZnSimpleCallback(C* object, Member member) : member_(member), object_(object) {}
  ZnSimpleCallback(const ZnSimpleCallback&) = default;
  ZnSimpleCallback& operator=(const ZnSimpleCallback&) = default;

  void Dispatch(E event) override { (object_->*member_)(this, event); }

 private:
  Member member_;
  C* object_;
};

// The data value is open to the dispatching component, which may store a
// value into it (an answer pointer, say) before calling Dispatch.
template <class E, class D>
class ZnBaseCallbackWithData : public ZnCallback<E> {
 public:
  D data;

 protected:
  explicit ZnBaseCallbackWithData(const D& value) : data(value) {}
  ZnBaseCallbackWithData(const ZnBaseCallbackWithData&) = default;
  ZnBaseCallbackWithData& operator=(const ZnBaseCallbackWithData&) = default;
};

template <class E, class C, class D>
class ZnCallbackWithData : public ZnBaseCallbackWithData<E, D> {
 public:
  // The member receives a copy of the data, so it cannot change the stored one.
  using Member = void (C::*)(ZnCallback<E>*, E, D);

  ZnCallbackWithData(C* object, const D& value, Member member)
      : ZnBaseCallbackWithData<E, D>(value), member_(member), object_(object) {}
  ZnCallbackWithData(const ZnCallbackWithData&) = default;
  ZnCallbackWithData& operator=(const ZnCallbackWithData&) = default;

  void Dispatch(E event) override { (object_->*member_)(this, event, this->data); }

 private:
  Member member_;
  C* object_;
};

template <class E>
class ZnStaticCallback : public ZnCallback<E> {
 public:
  using Function = void (*)(ZnCallback<E>*, E);

  explicit ZnStaticCallback(Function function) : function_(function) {}
  ZnStaticCallback(const ZnStaticCallback&) = default;
  ZnStaticCallback& operator=(const ZnStaticCallback&) = default;

  void Dispatch(E event) override { function_(this, event); }

 private:
  Function function_;
};
