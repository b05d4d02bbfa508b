// Transactions against a scripted server: where the request places its
// blocks, and how a reply in pieces is gathered by displacement.

#include <gtest/gtest.h>

#include <string>

#include "smbclient/tests/scripted_session.h"

namespace client_transact_test {

using canned_reply::Bytes;
using canned_reply::Get16;
using canned_reply::kWordCount;
using canned_reply::Put16;
using canned_reply::Reply;
using canned_reply::Word;
using scripted_session::Pair;
using V = ZnSMBClientValues;

// Takes the session's events in place of the client's own dispatch, so the
// test reads each reply piece itself with RecvTrans.
class Gatherer : public ZnCallback<ZnNBTSession::cbdispatch> {
 public:
  // Both references are kept for the life of the callback, so the client and the loop must outlive
  // it.
  Gatherer(ZnSMBClient& client, ZnEventLoopBase& loop) : client_(client), loop_(loop) {}
  // Runs while the event loop is running. An event other than a message ends the wait with 3, a
  // value that differs from the 0 and 2 the tests expect from RecvTrans. A return of 1 from
  // RecvTrans means the reply is not complete yet, so the loop keeps running.
  void Dispatch(ZnNBTSession::cbdispatch event) override {
    if (event != ZnNBTSession::NBTEventMessage) {
      result = 3;
      loop_.ExitEventLoop(0);
      return;
    }
    // Drains the queue instead of taking one message per event, so pieces already queued do not
    // wait for another event.
    while (client_.ReadQueueLength() > 0) {
      ++pieces;
      const int r = client_.RecvTrans(setup, params, data);
      if (r != 1) {
        result = r;
        loop_.ExitEventLoop(0);
        return;
      }
    }
  }

  // Stays -1 when the run stops before an event has ended it, for example after a failed log-on,
  // so neither expected result can match by accident.
  int result = -1;
  int pieces = 0;
  // The same three buffers go into each RecvTrans call. They are members because a reply can be
  // spread over several Dispatch calls.
  ZnByteBuffer setup, params, data;

 private:
  ZnSMBClient& client_;
  ZnEventLoopBase& loop_;
};

ZnSMBCPacket Block(const Bytes& b) {
  ZnSMBCPacket p;
  p.data = ZnByteBuffer(b.data(), static_cast<uint32_t>(b.size()));
  return p;
}

Bytes AsBytes(const ZnByteBuffer& b) { return Bytes(b.Data(), b.Data() + b.Length()); }

// One piece of a TRANSACTION2 reply: parameters after a pad byte, data
// behind them.
Reply Piece(uint16_t totalParams, uint16_t totalData, const Bytes& params, uint16_t paramDisp, const Bytes& data,
            uint16_t dataDisp, int paramOffset = -1) {
  Reply r;
  // The ten words end at 33 + 20 = 53 and the byte count at 55, so the byte area starts at 55.
  // With the pad byte the parameters start at 56, and four of them put the data at 60.
  const uint32_t base = 35 + 20;
  Put16(r.words, totalParams);
  Put16(r.words, totalData);
  Put16(r.words, 0);
  Put16(r.words, static_cast<uint32_t>(params.size()));
  // A given paramOffset changes only the announced offset. The bytes stay where they are, which
  // lets a case announce a false position in an otherwise well-formed reply.
  Put16(r.words, paramOffset >= 0 ? static_cast<uint32_t>(paramOffset) : base + 1);
  Put16(r.words, paramDisp);
  Put16(r.words, static_cast<uint32_t>(data.size()));
  Put16(r.words, static_cast<uint32_t>(base + 1 + params.size()));
  Put16(r.words, dataDisp);
  Put16(r.words, 0);
  r.data.push_back(0);
  r.data.insert(r.data.end(), params.begin(), params.end());
  r.data.insert(r.data.end(), data.begin(), data.end());
  return r;
}

// Logs on, sends one TRANSACTION2 and gathers the pieces the peer answers
// with.
struct Trans2Run {
  // An early return leaves g.result at -1, so a failed log-on or send shows up in the caller's
  // check of the result.
  explicit Trans2Run(const std::vector<Reply>& pieces) {
    p.ScriptLogon();
    p.Add([pieces](const Bytes& req) {
      std::vector<Bytes> out;
      // Each scripted piece is completed from the request it answers, so one request brings as
      // many messages as there are pieces.
      for (const Reply& r : pieces) out.push_back(r.For(req));
      return out;
    });
    p.Start();
    if (p.Logon() != 0) return;
    // Added after the log-on, so that pieces counts transaction replies alone.
    p.client.AddEventCB(&g);
    ZnSMBCPacket params = Block({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    ZnSMBCPacket data;
    if (p.client.SendTrans2(V::Trans2QueryPathInfo, params, data) != 0) return;
    p.loop.EnterEventLoop();
    p.End();
  }
  // Must stay before g: members are built in this order, and g binds to the client and loop inside
  // p. On destruction g goes first.
  Pair p;
  Gatherer g{p.client, p.loop};
};

TEST(ClientTransact, Trans2RequestPlacesItsBlocks) {
  Trans2Run run({Piece(0, 0, {}, 0, {}, 0)});
  ASSERT_EQ(run.g.result, 0);
  // The log-on's requests come first in the record, which puts the transaction at index 3.
  const Bytes& req = run.p.Request(3);
  EXPECT_EQ(req[4], 0x32);
  // Fourteen fixed words and one setup word, which carries the subcommand.
  ASSERT_EQ(req[kWordCount], 15);
  EXPECT_EQ(Word(req, 0), 10);     // total parameters
  EXPECT_EQ(Word(req, 1), 0);      // total data
  EXPECT_EQ(Word(req, 2), 10);     // max parameters
  EXPECT_EQ(Word(req, 3), 16384);  // max data
  EXPECT_EQ(Word(req, 6), 1000);   // time-out
  EXPECT_EQ(Word(req, 9), 10);
  EXPECT_EQ(Word(req, 11), 0);
  EXPECT_EQ(Word(req, 12), 0);     // no data: offset 0
  // Words start at byte 33, so word 13 is at byte 59. Its low byte is the setup count, read alone
  // here.
  EXPECT_EQ(req[2 * 13 + 33], 1);  // one setup word
  EXPECT_EQ(Word(req, 14), V::Trans2QueryPathInfo);
  const uint16_t at = Word(req, 10);
  // The byte area starts at 33 + 30 + 2 = 65. A pad byte moves the name to 66, its two-byte
  // terminator ends at 68, and the parameters follow.
  EXPECT_EQ(at, 35 + 30 + 3);  // an empty 16-bit name: pad and terminator
  EXPECT_EQ(Bytes(req.begin() + at, req.begin() + at + 10), Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(ClientTransact, TransactionRequestNamesItsPipe) {
  Pair p;
  p.ScriptLogon();
  p.Add(Piece(0, 0, {}, 0, {}, 0));
  p.Start();
  ASSERT_EQ(p.Logon(), 0);
  Gatherer g(p.client, p.loop);
  p.client.AddEventCB(&g);
  ZnSMBCPacket setup;
  ZnSMBCPacket params = Block({0, 0, 'W', 'r', 'L', 'e', 'h', 0, 1, 0});
  ZnSMBCPacket data = Block({7, 8, 9});
  ASSERT_EQ(p.client.SendTrans(ZnUniString("\\PIPE\\LANMAN"), setup, params, data, false), 0);
  p.loop.EnterEventLoop();
  p.End();
  EXPECT_EQ(g.result, 0);
  const Bytes& req = p.Request(3);
  EXPECT_EQ(req[4], 0x25);
  ASSERT_EQ(req[kWordCount], 14);
  // Both offsets are taken from the request itself, so the comparisons below hold whatever padding
  // the pipe name needs.
  const uint16_t paramAt = Word(req, 10);
  const uint16_t dataAt = Word(req, 12);
  EXPECT_EQ(Bytes(req.begin() + paramAt, req.begin() + paramAt + 10), AsBytes(params.data));
  EXPECT_EQ(Bytes(req.begin() + dataAt, req.begin() + dataAt + 3), Bytes({7, 8, 9}));
  // The data block closes the message: nothing may follow its three bytes.
  EXPECT_EQ(dataAt + 3u, req.size());
}

// Replies in pieces that are all there: gathered by displacement, whatever
// their order.
TEST(ClientTransact, PiecesAreGatheredByDisplacement) {
  struct Case {
    const char* name;
    std::vector<Reply> pieces;
  };
  const Bytes params = {10, 11, 12, 13};
  const Bytes data = {20, 21, 22, 23, 24, 25};
  // In the out-of-order case the first piece fills parameters 2 to 3 and data 3 to 5, the second
  // fills parameters 0 to 1, and the third completes data 0 to 2. In the last case the totals fall
  // from 8 and 9 to 4 and 6, which is just what has arrived by then.
  const Case cases[] = {
      {"one piece", {Piece(4, 6, params, 0, data, 0)}},
      {"in order", {Piece(4, 6, {10, 11}, 0, {}, 0), Piece(4, 6, {12, 13}, 2, data, 0)}},
      {"out of order",
       {Piece(4, 6, {12, 13}, 2, {23, 24, 25}, 3), Piece(4, 6, {10, 11}, 0, {}, 0),
        Piece(4, 6, {}, 0, {20, 21, 22}, 0)}},
      {"totals shrink", {Piece(8, 9, {10, 11}, 0, {}, 0), Piece(4, 6, {12, 13}, 2, data, 0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trans2Run run(c.pieces);
    EXPECT_EQ(run.g.result, 0);
    // Shows that the gathering neither stopped before the last piece nor waited for one more.
    EXPECT_EQ(run.g.pieces, static_cast<int>(c.pieces.size()));
    EXPECT_EQ(AsBytes(run.g.params), params);
    EXPECT_EQ(AsBytes(run.g.data), data);
    EXPECT_EQ(run.g.setup.Length(), 0u);
  }
}

// Pieces that lie end the gathering with ErrRead.
TEST(ClientTransact, PiecesThatLieAreRefused) {
  struct Case {
    const char* name;
    std::vector<Reply> pieces;
  };
  // The first case puts two bytes at displacement 1, reaching 3 of a total of 2. The shrinking
  // case has already filled position 3 when the total drops to 2. The overlapping pieces both
  // cover position 1. Offset 20 lies within the 32-byte header, and 200 lies beyond a message of
  // 58 bytes.
  const Case cases[] = {
      {"past the totals", {Piece(2, 0, {0, 0}, 1, {}, 0)}},
      {"data past the totals", {Piece(0, 2, {}, 0, {1, 2, 3}, 0)}},
      {"totals grow", {Piece(2, 0, {0}, 0, {}, 0), Piece(4, 0, {0}, 1, {}, 0)}},
      {"totals shrink below what came", {Piece(4, 0, {0}, 3, {}, 0), Piece(2, 0, {0}, 0, {}, 0)}},
      {"pieces overlap", {Piece(4, 0, {0, 0}, 0, {}, 0), Piece(4, 0, {0, 0}, 1, {}, 0)}},
      {"offset inside the header", {Piece(2, 0, {0, 0}, 0, {}, 0, 20)}},
      {"offset past the message", {Piece(2, 0, {0, 0}, 0, {}, 0, 200)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trans2Run run(c.pieces);
    EXPECT_EQ(run.g.result, 2);
    EXPECT_EQ(run.p.client.Reason(), V::ErrRead);
  }
}

}  // namespace client_transact_test
