/*
 * Runs the renderer choice against made-up device folders and checks what it leaves in one
 * environment variable. Each row of a table describes a folder and a prior user setting; the loop
 * builds both, calls `choose`, then compares the variable with the expected value. The environment
 * is shared by the whole process, so a guard object puts it back after each row.
 */
#include "platform/renderer.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using platform::renderer::DISABLE_DMABUF;
using test_support::TempDir;

// What a folder like /dev/dri holds: plain files stand for nodes that open, folders for
// nodes that refuse to.
struct Node {
    std::string name;
    bool opens;
};

void lay_out(const std::filesystem::path& dri, const std::vector<Node>& nodes) {
    std::filesystem::create_directories(dri);
    for (const Node& node : nodes) {
        if (node.opens) {
            std::ofstream(dri / node.name) << "";
        } else {
            // A directory cannot be opened for writing even by root, whereas a file stripped of
            // its permission bits still could be.
            std::filesystem::create_directory(dri / node.name);
        }
    }
}

// Keeps the variable as the test found it.
class SavedEnv {
public:
    SavedEnv() {
        // Copied into a string because later `setenv` or `unsetenv` calls may invalidate the
        // pointer from `getenv`. A variable that is set but empty still fills the optional, so it
        // is restored as empty, not removed.
        if (const char* value = std::getenv(DISABLE_DMABUF)) saved_ = value;
    }
    ~SavedEnv() {
        if (saved_) {
            setenv(DISABLE_DMABUF, saved_->c_str(), 1);
        } else {
            unsetenv(DISABLE_DMABUF);
        }
    }

private:
    std::optional<std::string> saved_;
};

TEST(Renderer, ChoosesTheCheapPathOnlyWithoutAUsableRenderNode) {
    struct Case {
        const char* name;
        bool folder_exists;
        std::vector<Node> nodes;
        const char* user_setting;  // nullptr: the user set nothing
        const char* expected;      // nullptr: left unset, WebKit's default
    };
    const Case cases[] = {
        {"no dri folder", false, {}, nullptr, "1"},
        {"display node only", true, {{"card0", true}}, nullptr, "1"},
        {"render node that does not open", true, {{"card0", true}, {"renderD128", false}}, nullptr, "1"},
        {"render node", true, {{"card0", true}, {"renderD128", true}}, nullptr, nullptr},
        {"second render node opens", true, {{"renderD128", false}, {"renderD129", true}}, nullptr, nullptr},
        {"user keeps DMA-BUF without a GPU", false, {}, "0", "0"},
        {"user turns DMA-BUF off with a GPU", true, {{"renderD128", true}}, "1", "1"},
        {"an empty user setting still counts", false, {}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop so that the destructor runs after every row, including when
        // `ASSERT_NE` returns early from the test.
        SavedEnv saved;
        TempDir dir;
        const auto dri = dir.path() / "dri";
        if (c.folder_exists) lay_out(dri, c.nodes);
        if (c.user_setting != nullptr) {
            setenv(DISABLE_DMABUF, c.user_setting, 1);
        } else {
            // A value inherited from the shell running the tests would otherwise pass for a user
            // setting.
            unsetenv(DISABLE_DMABUF);
        }

        platform::renderer::choose(dri);

        const char* now = std::getenv(DISABLE_DMABUF);
        if (c.expected == nullptr) {
            EXPECT_EQ(now, nullptr);
        } else {
            ASSERT_NE(now, nullptr);
            EXPECT_STREQ(now, c.expected);
        }
    }
}

}  // namespace
