/*
 * Checks the link-handling functions from link.hpp. extract_link takes the text after the first
 * "str=" parameter of a query and keeps both its raw and decoded forms. classify sorts that text
 * into a LinkKind, and unwrap peels thunder, flashget and qqdl wrappers. parse_magnet and
 * parse_ed2k read the fields of those schemes. Local helpers build wrapped links with a
 * hand-written Base64 encoder, so each wrapper test starts from a known address. Most tests run a
 * table of cases in a loop and stream the query or link into the failure message, so the failing
 * row can be found.
 */
#include "link.hpp"

#include <gtest/gtest.h>

namespace kada {
namespace {

// Encodes with the standard alphabet and '=' padding. Each full group of three bytes becomes four
// characters, and one or two trailing bytes become two or three characters plus padding.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // The test i + 2 < size stops before a partial group: for 7 bytes the loop runs at i = 0 and i =
  // 3, then leaves i = 6 with one byte over.
  for (; i + 2 < bytes.size(); i += 3) {
    // Packs three bytes into 24 bits. The unsigned char casts keep bytes above 0x7F from
    // sign-extending into the high bits.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    // Each shift picks the next 6-bit group, most significant first.
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  // One byte left: its 8 bits fill two characters (the second holds only 2 real bits), followed by
  // two '=' pads.
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    // Two bytes left: their 16 bits fill three characters, followed by one '=' pad.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    for (int shift : {18, 12, 6}) out += kAlphabet[(v >> shift) & 63];
    out += '=';
  }
  return out;
}

// Wrapper builders: thunder puts AA before and ZZ after the address, flashget puts a [FLASHGET]
// marker on each side, and qqdl encodes the address bare. The unwrap and classify cases below
// build their inputs from these shapes.
std::string thunder(std::string_view address) { return "thunder://" + base64("AA" + std::string(address) + "ZZ"); }
std::string flashget(std::string_view address) {
  return "flashget://" + base64("[FLASHGET]" + std::string(address) + "[FLASHGET]");
}
std::string qqdl(std::string_view address) { return "qqdl://" + base64(address); }

// A 40-character hex hash and a 32-character hex ed2k hash, used wherever a well-formed hash is
// needed.
const std::string kHash40 = "0123456789abcdef0123456789abcdef01234567";
const std::string kEd2kHash = "0123456789ABCDEF0123456789ABCDEF";

// Pins the helper to a vector computed outside this code, so the wrapper tests compare unwrap
// against standard Base64 and not only against this encoder.
TEST(TestHelpers, Base64MatchesAKnownVector) {
  // echo -n 'AAhttp://example.com/a.mp4ZZ' | base64
  EXPECT_EQ(thunder("http://example.com/a.mp4"), "thunder://QUFodHRwOi8vZXhhbXBsZS5jb20vYS5tcDRaWg==");
}

// The link is everything after the first "str=" that starts a parameter, including any '&', '#',
// '?' or later "str=". Percent escapes are decoded, '+' stays a plus, and bytes that are not UTF-8
// pass through.
TEST(ExtractLink, TakesEverythingAfterTheFirstStr) {
  struct Case {
    std::string query;
    std::string decoded;
  };
  // A 100000-character link checks that nothing truncates a link of that length.
  const std::string long_link(100000, 'a');
  const Case cases[] = {
      {"str=", ""},
      {"str=hello", "hello"},
      {"str=http://a.com/my%20movie.mp4", "http://a.com/my movie.mp4"},
      {"str=http://a.com/my movie.mp4", "http://a.com/my movie.mp4"},
      {"str=http://a.com/v.mp4?a=1&b=2&str=3", "http://a.com/v.mp4?a=1&b=2&str=3"},
      {"str=http://a.com/v.mp4#t=10", "http://a.com/v.mp4#t=10"},
      {"str=ed2k://|file|a%20b.avi|100|" + kEd2kHash + "|/", "ed2k://|file|a b.avi|100|" + kEd2kHash + "|/"},
      {"str=magnet:?xt=urn:btih:" + kHash40 + "&dn=x&tr=udp://t.org:80",
       "magnet:?xt=urn:btih:" + kHash40 + "&dn=x&tr=udp://t.org:80"},
      {"str=" + thunder("http://a.com/a+b.mp4"), thunder("http://a.com/a+b.mp4")},
      {"str=%E4%B8%AD%E6%96%87", "中文"},
      {"str=中文", "中文"},
      {"str=a+b", "a+b"},
      {"str=%FF%FE", "\xFF\xFE"},  // not UTF-8: shown later, not refused here
      {"str=" + long_link, long_link},
      {"x=1&str=abc", "abc"},
      {"xstr=1&str=abc", "abc"},  // "str=" inside another name does not count
      {"str=a&str=b", "a&str=b"},
  };
  for (const Case& c : cases) {
    const ReceivedLink link = extract_link(c.query);
    // ASSERT leaves the test at the first row with a bad status. The substr keeps the
    // 100000-character case from flooding the message.
    ASSERT_EQ(link.status, ReceivedLink::Status::kOk) << c.query.substr(0, 80);
    EXPECT_EQ(link.decoded, c.decoded) << c.query.substr(0, 80);
  }
}

TEST(ExtractLink, KeepsTheRawBytesBesideTheDecodedOnes) {
  // raw is the link exactly as it arrived, escapes intact, while decoded turns %20 into a space
  // and %2B into '+'.
  const ReceivedLink link = extract_link("x=1&str=http://a.com/my%20movie%2B1.mp4");
  EXPECT_EQ(link.raw, "http://a.com/my%20movie%2B1.mp4");
  EXPECT_EQ(link.decoded, "http://a.com/my movie+1.mp4");
}

TEST(ExtractLink, ReportsAMissingStr) {
  // The name is matched case-sensitively and only where a parameter starts. A bare "str" without
  // '=' does not count, and neither does "str=" appearing inside a value.
  for (const char* query : {"", "x=1", "xstr=1", "STR=abc", "str", "a=1&b=str="}) {
    EXPECT_EQ(extract_link(query).status, ReceivedLink::Status::kMissingStr) << query;
  }
}

// A '%' that starts no escape means the user typed the link unescaped:
// it is taken as typed, and only what the browser escaped on its way
// (spaces, non-ASCII, '#' as the program sends it) is decoded.
TEST(ExtractLink, TakesALinkWithABrokenEscapeAsTyped) {
  struct Case {
    std::string raw;
    std::string decoded;
  };
  // Per these rows, once a '%' starts no valid escape, escapes a browser would not produce (%41,
  // %2F, %2B, %25) stay as written. Escapes for spaces, non-ASCII bytes, '#', quotes, angle
  // brackets and 0x7F are still decoded.
  const Case cases[] = {
      {"http://h/100%.mp4", "http://h/100%.mp4"},
      {"a%zz.mp4", "a%zz.mp4"},
      {"%", "%"},
      {"%%41", "%%41"},  // %41 is 'A', which no browser escapes: the user's
      {"a%4", "a%4"},
      {"http://h/%E4%B8%AD%20100%.mp4", "http://h/中 100%.mp4"},
      {"http://h/Part%232 100%.avi", "http://h/Part#2 100%.avi"},
      {"50%%22%3C%3E%27%7F", "50%\"<>'\x7F"},
      {"100%%2F%2B%25", "100%%2F%2B%25"},
  };
  for (const Case& c : cases) {
    const ReceivedLink link = extract_link("str=" + c.raw);
    EXPECT_EQ(link.status, ReceivedLink::Status::kOk) << c.raw;
    EXPECT_EQ(link.raw, c.raw);
    EXPECT_EQ(link.decoded, c.decoded) << c.raw;
  }
}

// Surrounding whitespace is ignored, and scheme and extension are compared without regard to case.
// An http(s) link is judged only by the extension of its last path segment, with query and
// fragment ignored. A wrapped link is classified by what it unwraps to, and an unreadable wrapper
// is kBadWrapper.
TEST(Classify, SortsLinksByKind) {
  struct Case {
    std::string link;
    LinkKind kind;
  };
  const Case cases[] = {
      {"", LinkKind::kEmpty},
      {" \t ", LinkKind::kEmpty},
      {"http://a.com/v.mp4", LinkKind::kMedia},
      {"  http://a.com/v.mp4  ", LinkKind::kMedia},
      {"HTTPS://A.COM/V.WEBM", LinkKind::kMedia},
      {"http://a.com/v.ogv?name=x.html", LinkKind::kMedia},  // query ignored
      {"http://a.com/live/index.m3u8#x", LinkKind::kMedia},
      {"http://a.com/song.mp3", LinkKind::kMedia},
      {"http://user:pw@a.com:8080/v.ogg", LinkKind::kMedia},
      // Every container by its extension; whether it plays is the engine's.
      {"http://a.com/v.avi", LinkKind::kMedia},
      {"http://a.com/v.FLV", LinkKind::kMedia},
      {"http://a.com/v.wmv", LinkKind::kMedia},
      {"http://a.com/v.ts", LinkKind::kMedia},
      {"http://a.com/v.m4v", LinkKind::kMedia},
      {"http://a.com/v.3gp", LinkKind::kMedia},
      {"http://a.com/v.rmvb", LinkKind::kMedia},
      {"http://a.com/v.mpg", LinkKind::kMedia},
      {"http://a.com/100%.mp4", LinkKind::kMedia},
      {"http://a.com/v.php", LinkKind::kWebPage},
      {"http://a.com/v.txt", LinkKind::kWebPage},
      {"http://a.com/", LinkKind::kWebPage},
      {"http://a.com", LinkKind::kWebPage},
      {"http://a.com/watch?v=x.mp4", LinkKind::kWebPage},
      {"http://a.com/v.mp4.html", LinkKind::kWebPage},
      {"http://a.com/dir.mp4/page", LinkKind::kWebPage},
      {"http://a.mp4", LinkKind::kWebPage},  // a host, not a file
      {"http://", LinkKind::kNotALink},
      {"http:///v.mp4", LinkKind::kNotALink},
      {"ftp://a.com/v.mp4", LinkKind::kFtp},
      {"magnet:?xt=urn:btih:" + kHash40, LinkKind::kMagnet},
      {"MAGNET:?dn=x", LinkKind::kMagnet},
      {"ed2k://|file|a.avi|1|" + kEd2kHash + "|/", LinkKind::kEd2k},
      {"rtmp://a.com/live", LinkKind::kOtherScheme},
      {"file:///etc/passwd", LinkKind::kOtherScheme},
      {"hello", LinkKind::kNotALink},
      {"中文", LinkKind::kNotALink},
      {"javascript:alert(1)", LinkKind::kNotALink},
      {"www.a.com/v.mp4", LinkKind::kNotALink},
      {"<script>alert(1)</script>", LinkKind::kNotALink},
      {thunder("http://a.com/v.mp4"), LinkKind::kMedia},
      {flashget("http://a.com/v.webm") + "&1234", LinkKind::kMedia},
      {qqdl("http://a.com/page"), LinkKind::kWebPage},
      {thunder("magnet:?xt=urn:btih:" + kHash40), LinkKind::kMagnet},
      {thunder("ftp://a.com/v.mp4"), LinkKind::kFtp},
      {"thunder://!!!", LinkKind::kBadWrapper},
  };
  for (const Case& c : cases) {
    // Compares kind names rather than enum values so a mismatch prints readable kinds. Each case
    // passes the same text as both the escaped and the decoded form.
    EXPECT_EQ(kind_name(classify(c.link, c.link).kind), std::string(kind_name(c.kind))) << c.link;
  }
}

// The first argument to classify is the escaped form and the second the decoded one.
TEST(Classify, KeepsTheEscapedFormAsTheAddress) {
  // The escaped form is what gets parsed and put into the player, so an
  // escaped '+' or '&' in the user's own link survives.
  const ClassifiedLink link = classify("http://a.com/v.mp4?sig=a%2Bb%26c", "http://a.com/v.mp4?sig=a+b&c");
  EXPECT_EQ(link.kind, LinkKind::kMedia);
  EXPECT_EQ(link.address, "http://a.com/v.mp4?sig=a%2Bb%26c");
  // A client that escaped the scheme itself: fall back to the decoded text.
  EXPECT_EQ(classify("http%3A//a.com/v.mp4", "http://a.com/v.mp4").address, "http://a.com/v.mp4");
}

// unwrap returns nullopt for a link with no wrapper scheme. Otherwise its result holds either the
// inner address or an error, and the out-parameter receives the lowercase wrapper name. A trailing
// slash and a flashget '&' suffix are ignored.
TEST(Unwrap, DecodesThunderFlashgetAndQqdl) {
  struct Case {
    std::string link;
    std::string scheme;
    std::string address;
  };
  const Case cases[] = {
      {thunder("http://a.com/v.mp4"), "thunder", "http://a.com/v.mp4"},
      {thunder("http://a.com/v.mp4") + "/", "thunder", "http://a.com/v.mp4"},  // trailing slash some sites add
      {"THUNDER://" + thunder("x").substr(10), "thunder", "x"},
      {flashget("http://a.com/v.mp4"), "flashget", "http://a.com/v.mp4"},
      {flashget("http://a.com/v.mp4") + "&abc123", "flashget", "http://a.com/v.mp4"},
      {qqdl("http://a.com/v.mp4"), "qqdl", "http://a.com/v.mp4"},
      {thunder("http://a.com/中文.mp4"), "thunder", "http://a.com/中文.mp4"},
  };
  for (const Case& c : cases) {
    std::string scheme;
    const auto result = unwrap(c.link, &scheme);
    ASSERT_TRUE(result.has_value()) << c.link;
    EXPECT_EQ(scheme, c.scheme);
    EXPECT_EQ(result->address, c.address) << c.link << " error: " << result->error;
  }
  // URL-safe alphabet: "AAhttp://a.com/?>ZZ" encodes with '-' or '_' there.
  const std::string url_safe_payload = base64("AAhttp://a.com/?>?ZZ");
  // Replaces '+' with '-' and '/' with '_' to build the URL-safe form of the same payload.
  std::string url_safe = url_safe_payload;
  for (char& ch : url_safe) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  ASSERT_NE(url_safe, url_safe_payload) << "the vector must exercise the URL-safe characters";
  EXPECT_EQ(unwrap("thunder://" + url_safe)->address, "http://a.com/?>?");

  // A link with no wrapper scheme gives nullopt, not an error result.
  EXPECT_EQ(unwrap("http://a.com/v.mp4"), std::nullopt);
  EXPECT_EQ(unwrap("magnet:?xt=1"), std::nullopt);
}

// Each bad payload yields a result with no address and an error containing the given fragment.
// classify reports it as kBadWrapper and passes unwrap's message through unchanged.
TEST(Unwrap, ExplainsBadPayloads) {
  struct Case {
    std::string link;
    std::string says;  // part of the message
  };
  // The rows cover an empty payload, invalid Base64 characters or length, a missing or one-sided
  // marker, and a marker pair around nothing or only spaces.
  const Case cases[] = {
      {"thunder://", "没有内容"},
      {"thunder://!!!!", "Base64"},
      {"thunder://QUFhQ", "Base64"},
      {"thunder://" + base64("http://a.com/v.mp4"), "AA……ZZ"},      // no AA..ZZ
      {"thunder://" + base64("AAhttp://a.com/v.mp4"), "AA……ZZ"},    // no closing ZZ
      {"thunder://" + base64("AZ"), "AA……ZZ"},
      {"thunder://" + base64("AAZZ"), "空的"},
      {"thunder://" + base64("AA  ZZ"), "空的"},
      {"flashget://" + base64("http://a.com/v.mp4"), "[FLASHGET]"},
      {"flashget://" + base64("[FLASHGET]"), "[FLASHGET]"},  // one marker is not two
      {"qqdl://", "没有内容"},
      {"qqdl://%%%", "Base64"},
  };
  for (const Case& c : cases) {
    const auto result = unwrap(c.link);
    ASSERT_TRUE(result.has_value()) << c.link;
    EXPECT_FALSE(result->address.has_value()) << c.link;
    EXPECT_NE(result->error.find(c.says), std::string::npos) << c.link << " said: " << result->error;
    const ClassifiedLink classified = classify(c.link, c.link);
    EXPECT_EQ(classified.kind, LinkKind::kBadWrapper) << c.link;
    EXPECT_EQ(classified.error, result->error);
  }
}

// Nested wrappers are followed, and layers records them outermost first. Four layers are accepted,
// but a fifth gives kBadWrapper with an error naming the limit of 4.
TEST(Unwrap, FollowsNestedWrappersToALimit) {
  const ClassifiedLink two = classify(thunder(qqdl("http://a.com/v.mp4")), thunder(qqdl("http://a.com/v.mp4")));
  EXPECT_EQ(two.kind, LinkKind::kMedia);
  EXPECT_EQ(two.address, "http://a.com/v.mp4");
  ASSERT_EQ(two.layers.size(), 2u);
  EXPECT_EQ(two.layers[0].scheme, "thunder");
  EXPECT_EQ(two.layers[1].scheme, "qqdl");

  std::string deep = "http://a.com/v.mp4";
  for (int i = 0; i < 4; ++i) deep = thunder(deep);
  const ClassifiedLink four = classify(deep, deep);
  EXPECT_EQ(four.kind, LinkKind::kMedia);
  EXPECT_EQ(four.layers.size(), 4u);
  deep = thunder(deep);
  const ClassifiedLink too_deep = classify(deep, deep);
  EXPECT_EQ(too_deep.kind, LinkKind::kBadWrapper);
  EXPECT_NE(too_deep.error.find("4 层"), std::string::npos);
}

// path_extension returns, in lowercase, whatever follows the last '.' of the last path segment,
// ignoring query and fragment. It is empty when the path ends in '/' or there is no path. url_host
// drops userinfo and port but keeps an IPv6 literal's brackets.
TEST(PathExtension, LooksOnlyAtTheLastPathSegment) {
  EXPECT_EQ(path_extension("http://a.com/b.MP4?x=y.html#z.txt"), "mp4");
  EXPECT_EQ(path_extension("http://a.com/b.tar.gz"), "gz");
  EXPECT_EQ(path_extension("http://a.com/b"), "");
  EXPECT_EQ(path_extension("http://a.com/dir.mp4/"), "");
  EXPECT_EQ(path_extension("http://a.mp4"), "");
  EXPECT_EQ(url_host("http://u:p@Host.com:80/x"), "Host.com");
  EXPECT_EQ(url_host("http://[::1]:8080/x"), "[::1]");
  EXPECT_EQ(url_host("http:///x"), "");
}

// dn and tr values are percent-decoded, xl is read as a number, and trackers keep their order in
// the link.
TEST(ParseMagnet, ReadsNameHashSizeAndTrackers) {
  const MagnetInfo magnet = parse_magnet("magnet:?xt=urn:btih:" + kHash40 +
                                         "&dn=My%20Movie%26More%20%E4%B8%AD&xl=1503238553"
                                         "&tr=udp%3A%2F%2Ftracker.a.org%3A80&tr=http://t.b.org/announce?x=1");
  EXPECT_EQ(magnet.name, "My Movie&More 中");
  EXPECT_EQ(magnet.hashes, std::vector<std::string>{kHash40});
  EXPECT_EQ(magnet.size, 1503238553u);
  EXPECT_EQ(magnet.trackers,
            (std::vector<std::string>{"udp://tracker.a.org:80", "http://t.b.org/announce?x=1"}));
}

// Clients write dn as form data, a space often as '+'; an escaped plus
// stays a plus. Trackers are addresses, where '+' is itself.
TEST(ParseMagnet, ReadsTheNameAsFormData) {
  // In dn, '+' becomes a space, %2B becomes '+', and the '%' in "100%" that starts no escape is
  // kept. In tr, '+' is kept as is.
  const MagnetInfo magnet = parse_magnet("magnet:?dn=My+Movie+%2B1+100%+%E4%B8%AD&tr=http://t.org/a+b");
  EXPECT_EQ(magnet.name, "My Movie +1 100% 中");
  EXPECT_EQ(magnet.trackers, std::vector<std::string>{"http://t.org/a+b"});
}

// Keys match without regard to case, with an optional .N suffix. An xt that is not urn:btih goes
// to other_xt. A non-numeric xl leaves size empty and keeps its text in bad_size. A key without
// '=' adds nothing.
TEST(ParseMagnet, HandlesNumberedKeysOddValuesAndGaps) {
  const MagnetInfo magnet = parse_magnet(
      "magnet:?XT.1=urn:btih:ABCDEFGHIJKLMNOPQRSTUVWXYZ234567&xt.2=urn:sha1:XYZ&tr.1=a&tr.2=b&xl=lots&junk&dn=");
  EXPECT_EQ(magnet.hashes, std::vector<std::string>{"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"});
  EXPECT_EQ(magnet.other_xt, std::vector<std::string>{"urn:sha1:XYZ"});
  EXPECT_EQ(magnet.trackers, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(magnet.size.has_value());
  EXPECT_EQ(magnet.bad_size, "lots");
  EXPECT_EQ(magnet.name, "");
  EXPECT_TRUE(parse_magnet("magnet:").hashes.empty());
}

// With 3 * kMagnetPartsKept of each kind, only the first kMagnetPartsKept are stored, while the
// counts include all. The escaped "urn%3Abtih%3Alast" still counts as a hash, so xt is decoded
// before its prefix is checked. A hash such as "0" is stored without validation.
TEST(ParseMagnet, KeepsTheFirstPartsOfEachKindAndCountsTheRest) {
  std::string link = "magnet:?dn=x";
  for (std::size_t i = 0; i < 3 * kMagnetPartsKept; ++i) {
    const std::string n = std::to_string(i);
    link += "&xt=urn:btih:" + n + "&xt.2=urn%3Absdf%3A" + n + "&tr=t" + n;
  }
  link += "&xt=urn%3Abtih%3Alast";
  const MagnetInfo magnet = parse_magnet(link);
  EXPECT_EQ(magnet.hash_count, 3 * kMagnetPartsKept + 1);
  EXPECT_EQ(magnet.other_xt_count, 3 * kMagnetPartsKept);
  EXPECT_EQ(magnet.tracker_count, 3 * kMagnetPartsKept);
  ASSERT_EQ(magnet.hashes.size(), kMagnetPartsKept);
  ASSERT_EQ(magnet.other_xt.size(), kMagnetPartsKept);
  ASSERT_EQ(magnet.trackers.size(), kMagnetPartsKept);
  EXPECT_EQ(magnet.hashes.back(), std::to_string(kMagnetPartsKept - 1));
  EXPECT_EQ(magnet.other_xt.front(), "urn:bsdf:0");
  EXPECT_EQ(magnet.trackers.back(), "t" + std::to_string(kMagnetPartsKept - 1));
}

// is_valid_btih accepts 40 hex digits or 32 characters from the base32 alphabet, whose digits run
// from 2 to 7.
TEST(ParseMagnet, KnowsBothHashForms) {
  EXPECT_TRUE(is_valid_btih(kHash40));
  EXPECT_TRUE(is_valid_btih("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"));
  EXPECT_FALSE(is_valid_btih(kHash40.substr(1)));
  EXPECT_FALSE(is_valid_btih("0123456789abcdef0123456789abcdef0123456g"));
  EXPECT_FALSE(is_valid_btih("ABCDEFGHIJKLMNOPQRSTUVWXYZ234561"));  // '1' is not base32
}

// Fields are split on '|' before the name is percent-decoded, so an escaped '|' stays in the name.
// Size is read as a number, the hash is kept as written, and parts after the hash are ignored.
TEST(ParseEd2k, ReadsFileLinks) {
  const Ed2kInfo ed2k = parse_ed2k("ed2k://|file|%E7%94%B5%E5%BD%B1%7C1.avi|734003200|" + kEd2kHash + "|h=ABC|/");
  ASSERT_TRUE(ed2k.ok) << ed2k.error;
  EXPECT_EQ(ed2k.name, "电影|1.avi");  // an escaped '|' does not split the name
  EXPECT_EQ(ed2k.size, 734003200u);
  EXPECT_EQ(ed2k.hash, kEd2kHash);
}

TEST(ParseEd2k, ReadsTheFileWhateverFollowsIt) {
  std::string link = "ed2k://|file|a.avi|1024|" + kEd2kHash + "|/";
  // 100000 extra parts after the file fields must not stop the parse.
  for (int i = 0; i < 100000; ++i) link += "|p=x";
  const Ed2kInfo ed2k = parse_ed2k(link);
  EXPECT_TRUE(ed2k.ok) << ed2k.error;
  EXPECT_EQ(ed2k.name, "a.avi");
  EXPECT_EQ(ed2k.hash, kEd2kHash);
  // A 100000-character link type that is not file must fail without being echoed whole, which
  // keeps the message under 300 bytes.
  const Ed2kInfo server = parse_ed2k("ed2k://|" + std::string(100000, 's') + "|x|/");
  EXPECT_FALSE(server.ok);
  EXPECT_LT(server.error.size(), 300u) << "the message repeats a long type in full";
}

TEST(ParseEd2k, ExplainsWhatIsWrong) {
  struct Case {
    std::string link;
    std::string says;
  };
  // The rows cover a non-numeric or negative size, a malformed hash, an empty name, too few
  // fields, a missing '|' after the scheme, and the server type.
  const Case cases[] = {
      {"ed2k://|file|a.avi|big|" + kEd2kHash + "|/", "大小"},
      {"ed2k://|file|a.avi|-1|" + kEd2kHash + "|/", "大小"},
      {"ed2k://|file|a.avi|10|XYZ|/", "哈希"},
      {"ed2k://|file||10|" + kEd2kHash + "|/", "文件名"},
      {"ed2k://|file|a.avi|/", "不完整"},
      {"ed2k://", "不完整"},
      {"ed2k://file|a.avi|10|" + kEd2kHash + "|/", "不完整"},
      {"ed2k://|server|1.2.3.4|4661|/", "server"},
  };
  for (const Case& c : cases) {
    const Ed2kInfo ed2k = parse_ed2k(c.link);
    EXPECT_FALSE(ed2k.ok) << c.link;
    EXPECT_NE(ed2k.error.find(c.says), std::string::npos) << c.link << " said: " << ed2k.error;
  }
}

}  // namespace
}  // namespace kada
