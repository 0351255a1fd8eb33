/*
 * Checks the digests of "" and "abc" against fixed values, and that feeding "a" then "bc" to a
 * stream matches the one-shot digest of "abc".
 */
#include "common/sha256.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Sha256, KnownDigestsAndStreaming) {
  EXPECT_EQ(content_fingerprint(""),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Stream s;
  s.update("a");
  s.update("bc");
  EXPECT_EQ(s.finish_hex(), sha256_hex("abc"));
}

}  // namespace
}  // namespace qv
