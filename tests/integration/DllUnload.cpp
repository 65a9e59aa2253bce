// The host's loader and the library: a host that frees the library with a connection open
// (plug-in hosts, ctypes, NativeLibrary.Free) gets its call back at once and nothing
// crashes; one that loads, connects, disconnects and frees again and again leaves no
// threads behind, and the last free really unloads the library.
//
// This program does not link the library: it loads it by path as such hosts do.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "IntegrationSupport.h"
#include "support/ResourceCount.h"
#include "support/Eventually.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

struct Api {
    decltype(&OrvCreateLinkTcp) create = nullptr;
    decltype(&OrvActivateLink) activate = nullptr;
    decltype(&OrvDisconnectLink) disconnect = nullptr;
    decltype(&OrvSendRequest) request = nullptr;
};

#ifdef _WIN32
using Library = HMODULE;
Library Open() {
    return LoadLibraryW(L"orvclient.dll");
}  // beside this program
void Close(Library library) {
    FreeLibrary(library);
}
void* Find(Library library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(library, name));
}
bool StillLoaded() {
    return GetModuleHandleW(L"orvclient.dll") != nullptr;
}
#else
using Library = void*;
Library Open() {
    return dlopen(ORV_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
}
void Close(Library library) {
    dlclose(library);
}
void* Find(Library library, const char* name) {
    return dlsym(library, name);
}
bool StillLoaded() {
    void* probe = dlopen(ORV_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (probe == nullptr) return false;
    dlclose(probe);
    return true;
}
#endif

Api Resolve(Library library) {
    Api api;
    api.create = reinterpret_cast<decltype(&OrvCreateLinkTcp)>(Find(library, "OrvCreateLinkTcp"));
    api.activate = reinterpret_cast<decltype(&OrvActivateLink)>(Find(library, "OrvActivateLink"));
    api.disconnect = reinterpret_cast<decltype(&OrvDisconnectLink)>(Find(library, "OrvDisconnectLink"));
    api.request = reinterpret_cast<decltype(&OrvSendRequest)>(Find(library, "OrvSendRequest"));
    return api;
}

bool Connect(const Api& api, itest::Sim& sim, uint32_t* handle) {
    uint16_t address = 0;
    *handle = 0;
    return api.create(sim.Host(), sim.TcpPort(), nullptr, nullptr, handle, ORV_DEFAULT_LINK_TIME_MS) == ORV_RESULT_OK &&
           api.activate(*handle, 5000, &address) == ORV_RESULT_OK && address != 0;
}

TEST(DllUnload, CyclesOfLoadConnectDisconnectFreeLeaveNothingBehind) {
    itest::Sim sim;
    if (!sim.Ok()) GTEST_SKIP() << sim.Failure();
    ASSERT_FALSE(StillLoaded());
    int threadsAfterFirst = -1;
    constexpr int kCycles = 50;
    for (int i = 0; i < kCycles; ++i) {
        Library library = Open();
        ASSERT_NE(library, nullptr) << "cycle " << i;
        const Api api = Resolve(library);
        ASSERT_TRUE(api.create && api.activate && api.disconnect && api.request);
        uint32_t handle = 0;
        ASSERT_TRUE(Connect(api, sim, &handle)) << "cycle " << i;
        ASSERT_EQ(api.disconnect(handle), ORV_RESULT_OK);
        Close(library);
        EXPECT_FALSE(StillLoaded()) << "cycle " << i << ": the library stayed after its last free";
        if (i == 0) threadsAfterFirst = testsupport::countThreads();
    }
    if (threadsAfterFirst >= 0) {
        EXPECT_LE(testsupport::countThreads(), threadsAfterFirst + 1);
    }
}

// Runs last in this program: the library stays loaded with its connection until the end.
TEST(DllUnload, FreeingWithAConnectionOpenReturnsAndKeepsTheLibraryForItsThreads) {
    itest::Sim sim;
    if (!sim.Ok()) GTEST_SKIP() << sim.Failure();
    Library library = Open();
    ASSERT_NE(library, nullptr);
    const Api api = Resolve(library);
    uint32_t handle = 0;
    ASSERT_TRUE(Connect(api, sim, &handle));
    // This used to hang for good under the loader lock: give it a bound of its own.
    std::atomic<bool> freed{false};
    std::thread freeing([&] {
        Close(library);
        freed = true;
    });
    testsupport::Eventually(5000, [&] { return freed.load(); });
    if (!freed) {
        std::fprintf(stderr, "freeing the library with a connection open did not return within 5 s\n");
        std::fflush(stderr);
        std::_Exit(1);  // the stuck thread cannot be joined
    }
    freeing.join();
    EXPECT_TRUE(StillLoaded()) << "unloaded under the connection's threads";
    // The connection's threads still run the library's code without crashing.
    sim.Command("event 1 1 00");  // delivered to no callback: none was given
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace
