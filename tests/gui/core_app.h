// One QCoreApplication for a test process that uses the keychain store. It is
// deleted when the tests end: the store's keychain thread stops with it.
// Left alive, that thread would still run while the process exits and tears
// down what it uses, which now and then ended a passed test in a crash.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>

namespace testsupport {

inline QCoreApplication*& core_app() {
    static QCoreApplication* app = nullptr;
    return app;
}

class CoreAppLifetime : public ::testing::Environment {
  public:
    void TearDown() override {
        delete core_app();
        core_app() = nullptr;
    }
};

// Creates the application object once; `name` must outlive the process.
inline void ensure_core_app(char* name) {
    static int argc = 1;
    static char* argv[] = {name, nullptr};
    if (core_app()) return;
    core_app() = new QCoreApplication(argc, argv);
    ::testing::AddGlobalTestEnvironment(new CoreAppLifetime);
}

}  // namespace testsupport
