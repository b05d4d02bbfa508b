// The hand-off of a connection to an engine forked ahead: offers taken and
// answered, offers let go, engines gone, state that does not read whole, and
// a session's state read back as it was written.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "server/ZnEngineHandOff.h"
#include "server/tests/session_fixture.h"

namespace engine_handoff_test {

using namespace ZnEngineHandOff;

struct Channel {
  int ends[2] = {-1, -1};
  Channel() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0); }
  ~Channel() {
    for (int fd : ends) close(fd);
  }
};

TEST(EngineHandOff, OfferTakenCarriesTheConnectionAndTheState) {
  Channel ready;
  const int own = Offer(ready.ends[0]);
  ASSERT_GE(own, 0);
  int connection = -1;
  std::vector<uint8_t> state;
  EXPECT_EQ(Receive(own, connection, state), kNotYet);
  const int offer = TakeOffer(ready.ends[1]);
  ASSERT_GE(offer, 0);
  // One offer, taken once.
  EXPECT_EQ(TakeOffer(ready.ends[1]), -1);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Writer out;
  out.U8(7);
  out.U32(0xDEADBEEF);
  out.String(ZnUniString("\\\\SERVER\\IPC$"));
  out.Bytes(nullptr, 0);
  ASSERT_TRUE(Send(offer, pair[0], out.Data()));
  close(offer);
  ASSERT_EQ(Receive(own, connection, state), kTaken);
  EXPECT_EQ(state, out.Data());
  // The descriptor that came is the connection itself.
  ASSERT_EQ(write(pair[1], "x", 1), 1);
  char got = 0;
  EXPECT_EQ(read(connection, &got, 1), 1);
  EXPECT_EQ(got, 'x');
  Reader in(state.data(), state.size());
  EXPECT_EQ(in.U8(), 7);
  EXPECT_EQ(in.U32(), 0xDEADBEEFu);
  EXPECT_TRUE(in.String() == ZnUniString("\\\\SERVER\\IPC$"));
  EXPECT_TRUE(in.Buffer().Length() == 0);
  EXPECT_TRUE(in.Ok() && in.AtEnd());
  for (int fd : {connection, own, pair[0], pair[1]}) close(fd);
}

TEST(EngineHandOff, OfferLetGoIsWithdrawnAndAGoneEngineRefusesTheSend) {
  Channel ready;
  const int own = Offer(ready.ends[0]);
  ASSERT_GE(own, 0);
  // The taker ends before it sends: the engine offers itself again.
  close(TakeOffer(ready.ends[1]));
  int connection = -1;
  std::vector<uint8_t> state;
  EXPECT_EQ(Receive(own, connection, state), kWithdrawn);
  EXPECT_EQ(connection, -1);
  close(own);
  // The engine that offered itself is gone: its offer takes nothing.
  const int again = Offer(ready.ends[0]);
  ASSERT_GE(again, 0);
  const int offer = TakeOffer(ready.ends[1]);
  close(again);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_FALSE(Send(offer, pair[0], std::vector<uint8_t>(16, 1)));
  for (int fd : {offer, pair[0], pair[1]}) close(fd);
}

TEST(EngineHandOff, ReaderRefusesWhatIsNotThere) {
  Writer out;
  out.Bytes("abc", 3);
  const std::vector<uint8_t> whole = out.Data();
  // Cut anywhere, the run does not read, and what follows reads as zero.
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    Reader in(whole.data(), cut);
    std::vector<uint8_t> run;
    EXPECT_FALSE(in.Bytes(run)) << cut;
    EXPECT_EQ(in.U32(), 0u);
    EXPECT_FALSE(in.Ok());
  }
  // A length past what remains, however large.
  Writer lying;
  lying.U64(~uint64_t{0});
  Reader in(lying.Data().data(), lying.Data().size());
  EXPECT_TRUE(in.String().Length() == 0);
  EXPECT_FALSE(in.Ok());
}

}  // namespace engine_handoff_test

namespace session_handoff_test {

using namespace sessiontest;

class SessionHandOff : public SessionTest {};

std::string TreeConnect(uint16_t uid, const std::string& share) {
  Message m(kTreeConnectAndX);
  m.uid = uid;
  m.Block(std::string("\xFF\0\0\0", 4) + Le16(0) + Le16(1),
          std::string(1, '\0') + "\\\\SERVER\\" + share + '\0' + "?????" + '\0');
  return m.Bytes();
}

// What Save writes, Restore reads whole and a second Save writes the same:
// the two lists of fields have not drifted apart.
TEST_F(SessionHandOff, StateReadBackIsWrittenAgainUnchanged) {
  Start();
  NegotiateNT();
  ASSERT_EQ(Exchange(NTSetup("first", "").Bytes()).Uid(), 1);
  ASSERT_EQ(Exchange(NTSetup("second", "").Bytes()).Uid(), 2);
  Message logoff(kLogoff);
  logoff.uid = 1;
  logoff.Block(std::string("\xFF\0\0\0", 4), "");
  ASSERT_EQ(Exchange(logoff.Bytes()).Error(), 0u);
  // Two trees, so that each must take its own TID back.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Exchange(TreeConnect(2, "IPC$")).Error(), 0u);
  ASSERT_TRUE(session->CanMove());

  ZnEngineHandOff::Writer first;
  session->Save(first);
  RecordingCircuit elsewhere(*controller);
  ZnEngineHandOff::Reader in(first.Data().data(), first.Data().size());
  ZnSession* restored = ZnSession::Restore(in, elsewhere);
  ASSERT_NE(restored, nullptr);
  elsewhere.Attach(restored);
  EXPECT_TRUE(in.Ok() && in.AtEnd());
  ZnEngineHandOff::Writer again;
  restored->Save(again);
  EXPECT_EQ(again.Data(), first.Data());
  EXPECT_FALSE(restored->IsUser(1));
  EXPECT_TRUE(restored->IsUser(2));

  // Cut short anywhere, the state restores no session.
  for (size_t cut = 0; cut < first.Data().size(); cut += 7) {
    ZnEngineHandOff::Reader partial(first.Data().data(), cut);
    ZnSession* none = ZnSession::Restore(partial, elsewhere);
    EXPECT_EQ(none, nullptr) << cut;
    delete none;
  }
}

}  // namespace session_handoff_test
