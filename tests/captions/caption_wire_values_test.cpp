// The window's reading of the helper's lines, the command lines it writes, and the matching of
// replies to commands by id.
#include <gtest/gtest.h>

#include "tools/quorvel-captions/caption_host_messages.h"
#include "tools/quorvel-captions/caption_reply_book.h"

namespace quorvel::captions {
namespace {

TEST(CaptionHostMessages, ReadsEachEventTheWindowUses) {
  {
    // A JSON null reason reads as an empty optional, and both locale arrays are kept in the order
    // they were sent.
    const auto line = parseHelperLine(
        R"({"t":"evt","ev":"hello","data":{"helper":"macos","version":1,"captions":{"supported":true,"reason":null,"installedLocales":["en-US"],"supportedLocales":["en-US","fr-FR"]}},"tsMs":5})");
    const auto* hello = std::get_if<CaptionHello>(&line.message);
    ASSERT_NE(hello, nullptr);
    EXPECT_TRUE(hello->supported);
    EXPECT_FALSE(hello->reason);
    EXPECT_EQ(hello->installedLocales, std::vector<std::string>{"en-US"});
    EXPECT_EQ(hello->supportedLocales, (std::vector<std::string>{"en-US", "fr-FR"}));
    EXPECT_EQ(line.tsMs, 5);
  }
  {
    const auto line = parseHelperLine(
        R"({"t":"evt","ev":"captionState","data":{"sessionId":"s1","state":"no_audio","reason":"input_lost","levelDb":-72.5},"tsMs":9})");
    const auto* s = std::get_if<CaptionStateNotice>(&line.message);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->sessionId, "s1");
    EXPECT_EQ(s->state, "no_audio");
    EXPECT_EQ(s->reason, "input_lost");
    EXPECT_EQ(s->levelDb, -72.5);
  }
  {
    // A null sessionId and a missing reason both read as absent, while "state" alone is enough for
    // a notice.
    const auto line = parseHelperLine(
        R"({"t":"evt","ev":"captionState","data":{"sessionId":null,"state":"unsupported"},"tsMs":9})");
    const auto* s = std::get_if<CaptionStateNotice>(&line.message);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->sessionId);
    EXPECT_FALSE(s->reason);
  }
  {
    // A kind of "final" sets isFinal, and a segment sent without a words array gets an empty word
    // list.
    const auto line = parseHelperLine(
        R"({"t":"evt","ev":"captionSegment","data":{"sessionId":"s1","seq":7,"kind":"final","tStartMs":2140,"tEndMs":3980,"text":"hello everyone","locale":"en-US"},"tsMs":1})");
    const auto* s = std::get_if<CaptionSegmentNotice>(&line.message);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->seq, 7);
    EXPECT_TRUE(s->isFinal);
    EXPECT_EQ(s->tStartMs, 2140);
    EXPECT_EQ(s->tEndMs, 3980);
    EXPECT_EQ(s->text, "hello everyone");
    EXPECT_TRUE(s->words.empty());
  }
  {
    // Word times, for helpers that send them with a final.
    const auto line = parseHelperLine(
        R"({"t":"evt","ev":"captionSegment","data":{"sessionId":"s1","seq":2,"kind":"final","tStartMs":0,"tEndMs":900,"text":"a b","locale":"en-US","words":[{"text":"a","tStartMs":0,"tEndMs":400},{"text":"b","startMs":500,"endMs":900},{"text":7}]},"tsMs":1})");
    // A word's times are read under either tStartMs/tEndMs or startMs/endMs. An entry whose text
    // is not a string is dropped alone, and the segment is still read.
    const auto* s = std::get_if<CaptionSegmentNotice>(&line.message);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->words, (std::vector<CaptionWord>{{"a", 0, 400}, {"b", 500, 900}}));
  }
  {
    // A fraction of 1.5 is clamped to 1.0, and the error text is kept even though done is true.
    const auto line = parseHelperLine(
        R"({"t":"evt","ev":"captionAssetProgress","data":{"locale":"de-DE","fraction":1.5,"done":true,"error":"disk full"},"tsMs":1})");
    const auto* p = std::get_if<CaptionProgressNotice>(&line.message);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->locale, "de-DE");
    EXPECT_EQ(p->fraction, 1.0);
    EXPECT_TRUE(p->done);
    EXPECT_EQ(p->error, "disk full");
  }
  {
    const auto line = parseHelperLine(
        R"({"t":"evt","ev":"captionLevel","data":{"sessionId":"s1","levelDb":-28.4},"tsMs":1})");
    ASSERT_NE(std::get_if<CaptionLevelNotice>(&line.message), nullptr);
  }
  {
    // The skipped span is 44900 - 41200 = 3700 ms.
    const auto line = parseHelperLine(
        R"({"t":"evt","ev":"captionAudioSkipped","data":{"sessionId":"s1","tStartMs":41200,"tEndMs":44900},"tsMs":1})");
    const auto* s = std::get_if<CaptionAudioSkippedNotice>(&line.message);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->sessionId, "s1");
    EXPECT_EQ(s->tEndMs - s->tStartMs, 3700);
    // A skip that ends before it begins is no skip.
    const auto backwards = parseHelperLine(
        R"({"t":"evt","ev":"captionAudioSkipped","data":{"sessionId":"s1","tStartMs":5,"tEndMs":1},"tsMs":1})");
    EXPECT_EQ(std::get_if<CaptionAudioSkippedNotice>(&backwards.message), nullptr);
  }
}

TEST(CaptionHostMessages, ReadsRepliesWithTheirIds) {
  // An "ack" reply gives ok true and keeps its result as JSON, so callers index into it
  // themselves.
  const auto ack =
      parseHelperLine(R"({"t":"ack","id":"w3","result":{"state":"running","startedAtMs":12}})");
  const auto* a = std::get_if<CaptionReply>(&ack.message);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->ok);
  EXPECT_EQ(a->id, "w3");
  EXPECT_EQ(a->result["startedAtMs"], 12);

  // An "err" reply gives ok false and carries code, message and the context object.
  const auto err = parseHelperLine(
      R"({"t":"err","id":"w4","code":"CAPTIONS_START_FAILED","message":"busy","retriable":false,"context":{"reason":"busy","sessionId":"s1"}})");
  const auto* e = std::get_if<CaptionReply>(&err.message);
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->ok);
  EXPECT_EQ(e->code, "CAPTIONS_START_FAILED");
  EXPECT_EQ(e->message, "busy");
  EXPECT_EQ(e->context["reason"], "busy");
}

TEST(CaptionHostMessages, WhatTheWindowDoesNotKnowIsIgnored) {
  // Each of these lines is one the window cannot use: empty or non-JSON text, JSON that is not an
  // object, an unknown event, a segment with no tEndMs or with a kind other than "final", a state
  // notice with no state, an ack whose id is a number, and an unknown "t".
  for (const char* line : {
           "",
           "not json",
           "[1,2]",
           "42",
           R"({"t":"evt","ev":"captionRecording","data":{"sessionId":"s1"},"tsMs":1})",
           R"({"t":"evt","ev":"captionSegment","data":{"sessionId":"s1","seq":1,"kind":"final","tStartMs":0,"text":"no end"},"tsMs":1})",
           R"({"t":"evt","ev":"captionSegment","data":{"sessionId":"s1","seq":1,"kind":"draft","tStartMs":0,"tEndMs":1,"text":"x"},"tsMs":1})",
           R"({"t":"evt","ev":"captionState","data":{"sessionId":"s1"},"tsMs":1})",
           R"({"t":"ack","id":7,"result":null})",
           R"({"t":"log","message":"hi"})",
       }) {
    SCOPED_TRACE(line);
    // Nothing here is expected to throw; every line that is not recognised comes back as
    // CaptionOtherMessage.
    EXPECT_TRUE(std::holds_alternative<CaptionOtherMessage>(parseHelperLine(line).message));
  }
}

TEST(CaptionHostMessages, CommandLinesAreCompactWithArgsOnlyWhenGiven) {
  // The output has no spaces, its keys come in the order id, op, args, and the args key appears
  // only when args are passed. A line feed inside a term is escaped, so one command stays one
  // line.
  EXPECT_EQ(commandLine("w1", "captionsStatus"), R"({"id":"w1","op":"captionsStatus"})");
  EXPECT_EQ(commandLine("w2", "captionsSetContext", Json{{"sessionId", "s"}, {"terms", {"a\nb"}}}),
            R"({"id":"w2","op":"captionsSetContext","args":{"sessionId":"s","terms":["a\nb"]}})");
  // Invalid UTF-8 in a term must not end the window: it is replaced.
  EXPECT_EQ(commandLine("w3", "x", Json{{"t", std::string("a\xff")}}),
            "{\"id\":\"w3\",\"op\":\"x\",\"args\":{\"t\":\"a\xef\xbf\xbd\"}}");
}

TEST(CaptionReplyBook, RepliesSettleTheirOwnCommandInAnyOrder) {
  CaptionReplyBook book;
  // issue takes an op, the current time in ms and a timeout in ms, and returns an entry whose id
  // goes on the wire.
  const std::string start = book.issue("captionsStart", 0, 60000).id;
  const std::string status = book.issue("captionsStatus", 1, 5000).id;
  EXPECT_NE(start, status);
  const auto s = book.settle(status);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->op, "captionsStatus");
  // Replies are settled in the reverse order of their commands; settle looks each one up by id and
  // removes it.
  EXPECT_EQ(book.settle(start)->op, "captionsStart");
  // A reply that comes twice, or for a command never sent, settles nothing.
  EXPECT_FALSE(book.settle(start));
  EXPECT_FALSE(book.settle("w99"));
  EXPECT_FALSE(book.settle("x1"));
  // Failed settles add nothing, so once both real replies are in, the book is empty.
  EXPECT_EQ(book.size(), 0u);
}

TEST(CaptionReplyBook, AnIdThatOnlyReadsAsTheSameNumberIsNotIt) {
  CaptionReplyBook book;
  book.issue("a", 0, 0);
  // Ids are matched as exact strings: only "w1" settles the first command, and look-alikes that
  // would parse as the number 1 do not.
  for (const char* id : {"w01", "w+1", "w1 ", "w", ""}) EXPECT_FALSE(book.settle(id)) << id;
  EXPECT_TRUE(book.settle("w1"));
}

TEST(CaptionReplyBook, UnansweredCommandsExpireAtTheirDeadline) {
  CaptionReplyBook book;
  book.issue("captionsStart", 0, 60000);
  const std::string status = book.issue("captionsStatus", 10, 5000).id;
  book.issue("captionsInstallLocale", 20, 0);  // never expires
  // A deadline is the issue time plus the timeout, so 10 + 5000 = 5010 comes before 0 + 60000, and
  // a timeout of 0 sets no deadline.
  EXPECT_EQ(book.nextDeadlineMs(), 5010);
  EXPECT_TRUE(book.expire(5009).empty());
  // A command expires once now reaches its deadline: at 5009 nothing expires, and at 5010 the
  // status command does.
  const auto gone = book.expire(5010);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].id, status);
  EXPECT_FALSE(book.settle(status));  // its late reply is not for anyone now
  EXPECT_EQ(book.nextDeadlineMs(), 60000);
  // abandon hands back every command still open, in the order issued, and leaves the book empty.
  const auto rest = book.abandon();
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].op, "captionsStart");
  EXPECT_EQ(rest[1].op, "captionsInstallLocale");
  // After three issues (w1 to w3) the counter is not reset, so the next id is w4.
  EXPECT_FALSE(book.nextDeadlineMs());
  // Ids go on counting: a reply for an abandoned command cannot settle a new one.
  EXPECT_EQ(book.issue("captionsStatus", 0, 1).id, "w4");
}

}  // namespace
}  // namespace quorvel::captions
