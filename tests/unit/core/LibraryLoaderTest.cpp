// Loading a library at first use: what is found is bound, what is missing is reported once each
// and leaves the loader incomplete.
#include <gtest/gtest.h>

#include <QStringList>


#include "core/LibraryLoader.h"

TEST(LibraryLoader, BindsWhatTheLibraryHasAndReportsWhatItLacks) {
    const struct {
        const char* what;
        const char* library;
        const char* function;
        bool opened;
        bool complete;
        QStringList problems;
    } cases[] = {
        {"present", "libc.so.6", "strlen", true, true, {}},
        {"no such function", "libc.so.6", "quillnet_no_such_function", true, false,
         {"libc.so.6 has no quillnet_no_such_function"}},
        {"no such library", "libquillnet-missing.so.9", "strlen", false, false,
         {"libquillnet-missing.so.9 cannot be loaded"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QStringList problems;
        // The callback cuts each problem at " (", so only the part before any detail in
        // parentheses is compared.
        CLibraryLoader library(c.library, [&problems](const QString& problem) {
            problems.append(problem.section(QLatin1String(" ("), 0, 0));
        });
        // Starts as nullptr so the test can see that a failed Bind leaves the pointer untouched.
        size_t (*length)(const char*) = nullptr;
        library.Bind(length, c.function);
        EXPECT_EQ(library.Opened(), c.opened);
        // A function that cannot be bound leaves the loader incomplete, and a library that cannot
        // open is not complete either.
        EXPECT_EQ(library.Complete(), c.complete);
        EXPECT_EQ(problems, c.problems);
        if (c.complete) {
            ASSERT_NE(length, nullptr);
            EXPECT_EQ(length("quill"), 5u);
        } else {
            EXPECT_EQ(length, nullptr);
        }
    }
}
