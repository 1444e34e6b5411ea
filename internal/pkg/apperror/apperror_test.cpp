#include "internal/pkg/apperror/apperror.h"

#include <gtest/gtest.h>

#include "internal/pkg/apperror/language.h"

namespace quillon::apperror {
namespace {

TEST(Catalogue, EveryCodeHasBothLanguages) {
  for (int code = kUnknownError; code <= kGetTaskFoldersFailed; ++code) {
    std::string en = GetMessage(code, "en-US");
    std::string zh = GetMessage(code, "zh-CN");
    EXPECT_NE(en, "Unknown Error") << code;
    EXPECT_NE(zh, en) << code;  // a Chinese text of its own, not the fallback
  }
  EXPECT_EQ(GetMessage(kTaskNotFound, "en-US"), "Task not found");
  EXPECT_EQ(GetMessage(kTaskNotFound, "zh-CN"), "任务不存在");
  EXPECT_EQ(GetMessage(kUnknownError, "en-US"), "Unknown error");
  EXPECT_EQ(GetMessage(kUnsupportedDownloadType, "zh-CN"), "不支持的下载类型（未找到插件）");
  EXPECT_EQ(GetMessage(99999, "zh-CN"), "Unknown Error");
  EXPECT_EQ(GetMessage(99999, ""), "Unknown Error");
}

TEST(Catalogue, LanguageMatching) {
  struct Case {
    const char* accept;
    const char* want;  // catalogue language, "" = none (English applies)
  } cases[] = {
      {"zh-CN", "zh-CN"},
      {"zh", "zh-CN"},
      {"zh-Hans", "zh-CN"},
      {"zh-Hans-CN", "zh-CN"},
      {"ZH-cn", "zh-CN"},
      {"zh_CN", "zh-CN"},
      {"zh-SG", "zh-CN"},
      {"zh-TW", "zh-CN"},  // Traditional Chinese: the Chinese text over the English one
      {"zh-Hant-HK", "zh-CN"},
      {"zh-CN,zh;q=0.9,en;q=0.8", "zh-CN"},
      {"en", "en-US"},
      {"en-GB", "en-US"},
      {"en-US;q=0.9", "en-US"},
      {"fr-FR", ""},
      {"fr, zh;q=0.5", "zh-CN"},
      {"fr;q=0.9, zh;q=0.95, en", "en-US"},
      {"en;q=0.5, zh;q=0.8", "zh-CN"},
      {"zh;q=0, en;q=0.1", "en-US"},
      {"zh;q=0", ""},
      {"*", ""},
      {"", ""},
      {"zh-CN;q=abc", ""},  // malformed quality: nothing usable
      {"zh-CN;q=1.5", ""},
      {"not a tag!", ""},
      {"zh-toolongsubtag", ""},
      {"x-private", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchLanguage(c.accept), c.want) << c.accept;
}

TEST(Catalogue, MessagesFollowTheMatch) {
  EXPECT_EQ(GetMessage(kTaskNotFound, "fr-FR"), "Task not found");
  EXPECT_EQ(GetMessage(kTaskNotFound, "zh-TW"), "任务不存在");
  EXPECT_EQ(GetMessage(kTaskNotFound, "zh;q=0.9"), "任务不存在");
  EXPECT_EQ(GetMessage(kTaskNotFound, "garbage;;"), "Task not found");
}

TEST(AcceptLanguage, OrdersByQuality) {
  auto r = ParseAcceptLanguage("aa-bb;q=0.5, cc, dd;Q=0.9, ee;q=0.5, ff;q=0");
  ASSERT_TRUE(r);
  std::string order;
  for (const auto& l : *r) order += l.tag + " ";
  EXPECT_EQ(order, "cc dd aa-bb ee ");
}

}  // namespace
}  // namespace quillon::apperror
