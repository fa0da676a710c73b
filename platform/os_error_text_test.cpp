#include "platform/os_error_text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

namespace tsr::platform {
namespace {

// The pages find a sentence by the C library's words for the error, as a
// failure kept in a file or handed over holds them: each code must have
// words of its own, and one set of words one sentence.
TEST(OsErrorText, EachSentencedErrorHasWordsOfItsOwnInTheCLibrary) {
    std::map<std::string, std::string_view> sentence_of_words;
    for (const auto& e : os_error_sentences()) {
        const std::string words = std::strerror(e.code);
        EXPECT_FALSE(words.starts_with("Unknown error")) << e.code;
        auto [at, fresh] = sentence_of_words.emplace(words, e.sentence);
        EXPECT_TRUE(fresh || at->second == e.sentence) << words << " names two errors with different sentences";
        EXPECT_EQ(os_error_sentence(e.code), e.sentence);
    }
    EXPECT_EQ(os_error_sentence(EHWPOISON), "系统错误 " + std::to_string(EHWPOISON));
    EXPECT_EQ(os_error_text(ENOSPC), "磁盘空间不足 (os error " + std::to_string(ENOSPC) + ")");
}

TEST(OsErrorText, AnHresultWithoutASentenceOfItsOwnIsADeviceError) {
    const struct {
        std::uint32_t hr;
        std::string_view sentence;
    } cases[] = {
        {0x88890010, "声音服务已停止"},
        {0x80070005, "没有权限使用这个设备"},
        {0x80004005, hresult_other_sentence()},
        {0, hresult_other_sentence()},
    };
    for (const auto& c : cases) EXPECT_EQ(hresult_sentence(c.hr), c.sentence) << std::hex << c.hr;
}

}  // namespace
}  // namespace tsr::platform
