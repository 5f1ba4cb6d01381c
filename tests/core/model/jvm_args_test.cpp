/*
 * Covers the cleaning of Java argument strings and the heap size they ask for. sanitize_java_args
 * filters characters, refuses forbidden flags and unusable heap sizes, and also refuses what
 * check_heap_request finds too large, with the same message. requested_heap_bytes is tested alone,
 * as its rules for repeated and malformed flags decide which size is held against the host.
 */
#include "core/model/jvm_args.hpp"

#include <gtest/gtest.h>

namespace dravik::core::model {
namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kKiB = std::uint64_t{1} << 10;

TEST(JavaArgsTest, KeepsUsualFlagsAndDropsOtherCharacters) {
  // Blank input takes the default arguments, but input that only becomes empty through the filter,
  // such as two quotes, is stored empty. A tab between flags is dropped and not turned into a
  // space, so the flags on both sides run together.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "-Xms2G -Xmx4G"},
      {" \t\n ", "-Xms2G -Xmx4G"},
      {"-Xmx4G -Xms2G", "-Xmx4G -Xms2G"},
      {"-Dfile.encoding=UTF-8", "-Dfile.encoding=UTF-8"},
      {"-XX:+UseG1GC -XX:MaxGCPauseMillis=200", "-XX:+UseG1GC -XX:MaxGCPauseMillis=200"},
      {"-XX:G1NewSizePercent=30,-Dx=a,b", "-XX:G1NewSizePercent=30,-Dx=a,b"},
      {"  -Xmx4G  ", "-Xmx4G"},
      {"-Dname=\"a b\" -Dpath=/tmp/x;rm", "-Dname=a b -Dpath=tmpxrm"},
      {"-Dx=\xc3\xa9y\t-Xmx4G", "-Dx=y-Xmx4G"},
      {"-Xmx4.5G", "-Xmx4.5G"},
      {"-Xmx1e3m", "-Xmx1e3m"},
      {"\"\"", ""},
  };
  for (const auto& [requested, stored] : cases) {
    // A host of 32 GiB keeps the heap limit clear of the sizes asked for here.
    auto args = sanitize_java_args(requested, 32 * kGiB);
    ASSERT_TRUE(args) << requested << ": " << args.error().message;
    EXPECT_EQ(*args, stored) << requested;
  }
}

TEST(JavaArgsTest, RefusesForbiddenFlagsArgumentFilesAndBadHeapSizes) {
  // Case makes no difference to the search, so -xx:vmoptionsfile is refused like its usual
  // spelling. An argument file is refused at the start of the text as well as after a space or a
  // tab.
  const std::string_view refused[] = {
      "-javaagent:agent.jar",
      "-agentlib:jdwp=transport=dt_socket",
      "-agentpath:/x.so",
      "-Xbootclasspath/a:x.jar",
      "-Xdebug",
      "-Xrunjdwp:server=y",
      "-Djava.security.manager=allow",
      "-XX:VMOptionsFile=/etc/opts",
      "-xx:vmoptionsfile=x",
      "-XX:Flags=.hotspotrc",
      "-XX:OnError=\"sh -c id\"",
      "-XX:OnOutOfMemoryError=kill",
      "@argfile",
      "-Xmx4G @/etc/passwd",
      "-Xmx4G\t@opts",
      "-java\"agent:x",  // the filter runs before the search
      "-XmsNaNG",
      "-Xmx",
      "-Xmxg",
      "-Xmx0G",
      "-Xmx-1G",
      "-Xms2G -Xmx=4G",
      "-Xmx4G -XmsGG",
      "-Xmx1G -Xmx0G",  // every heap flag is checked, not only the first
      "-Xmx0G -Xmx1G",
      "-Xms1G -Xms-1G -Xmx2G",
      // Remote management opens an unauthenticated JMX/RMI listener on every interface.
      "-Dcom.sun.management.jmxremote.port=9010 -Dcom.sun.management.jmxremote.authenticate=false",
      "-Xmx4G -Dcom.sun.management.jmxremote",
      "-DCOM.SUN.MANAGEMENT.config.file=x",
      "-Dcom.sun.manage\"ment.jmxremote.port=1",  // the filter runs before the search
      "-Djava.rmi.server.hostname=0.0.0.0",
      "-Xms2G -Djava.rmi.server.codebase=http://x",
  };
  for (std::string_view args : refused) {
    auto result = sanitize_java_args(args, 32 * kGiB);
    ASSERT_FALSE(result) << args << " -> " << *result;
    EXPECT_EQ(result.error().kind, InstanceError::Kind::Invalid);
    // The general message shows that the flags themselves were refused; the host limit has its own
    // wording.
    EXPECT_EQ(result.error().message, kInvalidJavaArgsMessage) << args;
  }
}

TEST(HeapRequestTest, CountsTheLastWellFormedHeapFlagAsJavaDoes) {
  // The result is the larger of the initial and the maximum heap, where a maximum that is missing
  // or malformed counts as 4 GiB. So "-Xms2G -Xms1G" gives 4 GiB, the larger of 1 and 4. A
  // malformed flag is passed over, and an earlier good one still holds: "-Xmx3G -Xmx4.5G" gives 3
  // GiB.
  const std::pair<std::string_view, std::uint64_t> cases[] = {
      {"", 4 * kGiB},
      {"-Xmx8G", 8 * kGiB},
      {"-XMX3G", 3 * kGiB},
      {"-Xmx6656M", 6656 * kMiB},
      {"-Xmx+2g", 2 * kGiB},
      {"-Xmx4.5G", 4 * kGiB},
      {"-Xmx4096k", 4 * kMiB},
      {"-Xmx4096", 4096},
      {"-Xmx+G", 4 * kGiB},
      {"-Xms16G -Xmx2G", 16 * kGiB},  // an initial heap above the maximum counts
      {"-Xms1G -Xmx2G", 2 * kGiB},
      {"-Xms8G", 8 * kGiB},
      {"-Xms2G -Xms1G", 4 * kGiB},
      {"-Xmx1G -Xmx8G", 8 * kGiB},
      {"-Xmx8G -Xmx1G", 1 * kGiB},
      {"-Xmx4.5G -Xmx3G", 3 * kGiB},
      {"-Xmx3G -Xmx4.5G", 3 * kGiB},
      {"-Xmx1G -Xmx99999999999k", 99999999999 * kKiB},
      {"-Xmx99999999999999999999G", 4 * kGiB},  // not a 64-bit number
      {"-Xmx9999999999999G", UINT64_MAX},         // saturates instead of wrapping
  };
  for (const auto& [args, bytes] : cases) EXPECT_EQ(requested_heap_bytes(args), bytes) << args;
}

TEST(HeapRequestTest, RefusesMoreThanTheHostSafeLimit) {
  struct Case {
    std::uint64_t host;
    std::string_view args;
    // Without a value when the request is allowed.
    std::optional<std::string_view> message;
  };
  // 6.5 GiB is 6656 MiB, so 6657M is refused by a single MiB. Both figures then round to 6.5 in
  // the message, which is expected. An 8 or 64 GiB host keeps back 1.5 GiB, a 4 GiB host only 1
  // GiB.
  const Case cases[] = {
      {8 * kGiB, "-Xmx8G", "Requested heap (8.0 GB) exceeds host safe limit (6.5 GB)"},
      {8 * kGiB, "-Xmx6656M", std::nullopt},  // exactly the limit
      {8 * kGiB, "-Xmx6657M", "Requested heap (6.5 GB) exceeds host safe limit (6.5 GB)"},
      {8 * kGiB, "-Xms16G -Xmx2G", "Requested heap (16.0 GB) exceeds host safe limit (6.5 GB)"},
      {8 * kGiB, "-Xmx1G -Xmx4096G", "Requested heap (4096.0 GB) exceeds host safe limit (6.5 GB)"},
      {8 * kGiB, "-Xmx4096G -Xmx1G", std::nullopt},
      {8 * kGiB, "-Xms4096G", "Requested heap (4096.0 GB) exceeds host safe limit (6.5 GB)"},
      {4 * kGiB, "-Xms2G -Xmx4G", "Requested heap (4.0 GB) exceeds host safe limit (3.0 GB)"},
      {4 * kGiB, "-Xmx3G", std::nullopt},
      {0, "-Xmx512G", std::nullopt},  // unknown host memory
      {64 * kGiB, "-Xmx62G", std::nullopt},
      {64 * kGiB, "-Xmx63G", "Requested heap (63.0 GB) exceeds host safe limit (62.5 GB)"},
  };
  for (const auto& [host, args, message] : cases) {
    auto checked = check_heap_request(args, host);
    if (!message) {
      EXPECT_TRUE(checked) << args << ": " << checked.error().message;
      // An allowed request has no error to compare.
      continue;
    }
    ASSERT_FALSE(checked) << args;
    EXPECT_EQ(checked.error().message, *message);
    // The full cleaning must refuse the same request in the same words, so the limit can't be
    // missed by callers that use only sanitize_java_args.
    auto sanitized = sanitize_java_args(args, host);
    ASSERT_FALSE(sanitized);
    EXPECT_EQ(sanitized.error().message, *message);
  }
}

}  // namespace
}  // namespace dravik::core::model
