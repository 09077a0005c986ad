// Activation, leases, idle unload and resource pressure, with tiny models loaded by the engine.
#include <sys/stat.h>

#include "fixture.hpp"
#include "platform/detail/resource_watch.hpp"

namespace orvi::local_models::testing {
namespace {

using ::testing::HasSubstr;



// Each test starts with a tiny Whisper package installed and a manager that has local models
// switched on with that model selected. No verification time is recorded yet, so the first
// activation has to hash the file.
class Activation : public ManagerFixture {
protected:
    void SetUp() override {
        ManagerFixture::SetUp();
        path_ = install(kWhisper, tiny_whisper_bytes());
        manager(PersistedState{true, "whisper-large-v3", {}});
    }
    bool loaded() { return state().loaded != nullptr; }
    // Sets access and modification time to a whole second, since the recorded verification times
    // are compared as whole seconds.
    void set_mtime(std::int64_t seconds) {
        timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
    }
    fs::path path_;
};

TEST_F(Activation, VerifiesOnceLoadsAndLendsTheModel) {
    // A fixed time makes the value expected in memory and in the state file known in advance.
    set_mtime(1'700'000'000);
    {
        auto lease = activate(kWhisper);
        ASSERT_TRUE(lease.ok()) << lease.error();
        EXPECT_EQ((*lease)->model()->id, kWhisper);
        // The job counts as active for as long as the lease lives, and the closing brace below
        // ends it.
        EXPECT_EQ(state().active_jobs, 1u);
        EXPECT_EQ(state().verified_mtimes.at("whisper-large-v3"), 1'700'000'000u);
        EXPECT_THAT(read_bytes(root() / kStateFileName), HasSubstr(R"("whisper-large-v3":1700000000)"));
        EXPECT_TRUE(package(*snapshot_local_models(*shared()), kWhisper).loaded);
    }
    EXPECT_EQ(state().active_jobs, 0u);
    EXPECT_TRUE(loaded());  // idle: the unload waits

    // Same time, other content: not hashed again, the loaded model is lent at once.
    std::string changed = tiny_whisper_bytes();
    // Flipping one bit of the last byte keeps the size, so the package still counts as installed
    // and only a new hash could notice the change.
    changed[changed.size() - 1] ^= 1;
    ASSERT_TRUE(files::write_file(path_, changed).ok());
    // Writing the file moved its time, so the recorded one is put back.
    set_mtime(1'700'000'000);
    const auto generation = state().generation;
    {
        auto lease = activate(kWhisper);
        ASSERT_TRUE(lease.ok()) << lease.error();
        // Lending a model that is already loaded still raises the generation, which is how an
        // older idle task learns that it is out of date.
        EXPECT_GT(state().generation, generation);
    }
    // A new time is hashed again and the changed content refused.
    set_mtime(1'700'000'100);
    auto refused = activate(kWhisper);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "SHA256 des installierten Modellpakets stimmt nicht");
    // A refused check leaves the last good time recorded, so the changed file does not pass as
    // verified.
    EXPECT_EQ(state().verified_mtimes.at("whisper-large-v3"), 1'700'000'000u);
}

// Three refusals from three stages: no file, a readable file of the wrong architecture, and bytes
// the engine cannot load. The second also shows that the error is kept for the snapshot and that
// neither a job nor a model is left behind.
TEST_F(Activation, RefusesPackagesThatAreMissingOrOfAnotherFamily) {
    auto missing = activate(LocalModelId::Canary180mFlash);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "canary-180m-flash ist nicht installiert");

    install(LocalModelId::ParakeetTdt06bV3, tiny_whisper_bytes());
    auto wrong = activate(LocalModelId::ParakeetTdt06bV3);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error(), "parakeet-tdt-0.6b-v3 erwartet Architektur parakeet, Datei meldet whisper");
    EXPECT_EQ(package(*snapshot_local_models(*shared()), LocalModelId::ParakeetTdt06bV3).error, wrong.error());
    EXPECT_EQ(state().active_jobs, 0u);
    EXPECT_FALSE(loaded());

    install(LocalModelId::ParakeetTdt06bV3, "not a model file at all");
    auto broken = activate(LocalModelId::ParakeetTdt06bV3);
    ASSERT_FALSE(broken.ok());
    // Only the start is compared, because the rest is the engine's own text.
    EXPECT_THAT(broken.error(), ::testing::StartsWith("parakeet-tdt-0.6b-v3 konnte nicht geladen werden: model load failed: load "));
}

TEST_F(Activation, TheParakeetFamilyLoadsUnderItsId) {
    install(LocalModelId::ParakeetTdt06bV3, tiny_parakeet_bytes());
    auto lease = activate(LocalModelId::ParakeetTdt06bV3);
    ASSERT_TRUE(lease.ok()) << lease.error();
    EXPECT_EQ(model_name(*(*lease)->model()->engine), "parakeet");
    EXPECT_FALSE(model_supports_extension(*(*lease)->model()->engine, 0, "WHRN"));
}

// The installed model names the device it ran on once loaded, and keeps it after the unload.
TEST_F(Activation, TheSnapshotNamesTheDeviceTheModelRanOn) {
    // Reads the device from the JSON form. The "no package" text keeps a missing entry from
    // passing as a null device.
    const auto device_json = [&] {
        const OrderedJson value = local_models_snapshot_value(*snapshot_local_models(*shared()));
        for (const auto& p : value["packages"])
            if (p["id"] == "whisper-large-v3") return p["device"];
        return OrderedJson("no package");
    };
    EXPECT_FALSE(package(*snapshot_local_models(*shared()), kWhisper).device.has_value());
    EXPECT_TRUE(device_json().is_null());
    { ASSERT_TRUE(activate(kWhisper).ok()); }
    // The lease above was a temporary that ended with its statement, so this reads the device
    // after the job is over.
    const auto device = package(*snapshot_local_models(*shared()), kWhisper).device;
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->backend, "CPU");
    EXPECT_FALSE(device->name.empty());
    EXPECT_EQ(device_json(), OrderedJson({{"backend", "CPU"}, {"name", device->name}}));
    EXPECT_FALSE(package(*snapshot_local_models(*shared()), LocalModelId::ParakeetTdt06bV3).device.has_value());

    // The idle task must already be asleep on the simulated clock; advancing earlier would spend
    // the 180 s before its sleep began.
    ASSERT_TRUE(orvi::testing::eventually([&] { return clock_.sleeping() == 1; }));
    clock_.advance(std::chrono::seconds(180));
    ASSERT_TRUE(orvi::testing::eventually([&] { return !loaded(); }));
    EXPECT_EQ(package(*snapshot_local_models(*shared()), kWhisper).device, device);
}

// The first release at 0 s sets a wake-up at 180 s, the second at 100 s sets one at 280 s. Only
// the later one may unload, because the first finds that a newer lease has been given out since.
TEST_F(Activation, IdleUnloadAfter180SecondsOfTheLastLeaseOnly) {
    { ASSERT_TRUE(activate(kWhisper).ok()); }
    ASSERT_TRUE(orvi::testing::eventually([&] { return clock_.sleeping() == 1; }));
    clock_.advance(std::chrono::seconds(100));
    { ASSERT_TRUE(activate(kWhisper).ok()); }  // a second lease, released at 100 s
    ASSERT_TRUE(orvi::testing::eventually([&] { return clock_.sleeping() == 2; }));
    clock_.advance(std::chrono::seconds(80));  // 180 s: the first idle task finds a newer generation
    ASSERT_TRUE(orvi::testing::eventually([&] { return clock_.sleeping() == 1; }));
    // Real time for a wrong unload to show itself; the simulated clock stands still here.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(loaded());
    clock_.advance(std::chrono::seconds(100));  // 280 s
    EXPECT_TRUE(orvi::testing::eventually([&] { return !loaded(); }));
}

TEST_F(Activation, ALeaseKeepsTheModelLoadedThroughIdleTimeAndPressure) {
    auto lease = activate(kWhisper);
    ASSERT_TRUE(lease.ok());
    clock_.advance(std::chrono::seconds(1000));
    apply_resource_pressure(*shared(), 1, 2);  // power saving while the job runs
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(loaded());
    EXPECT_EQ(snapshot_local_models(*shared())->unavailable_reason, "power_saving");
    // The unload runs inside the release itself, so the next line can check without waiting.
    lease->reset();  // released under power saving: unloaded at once, no idle wait
    EXPECT_FALSE(loaded());
    EXPECT_EQ(clock_.sleeping(), 0u);
}

TEST_F(Activation, TheMemoryWatcherUnloadsOnLowMemoryAndClearsTheFlagAfterwards) {
    { ASSERT_TRUE(activate(kWhisper).ok()); }
    // Declared before the thread that uses it, so it outlives the watcher.
    platform::SimulatedMemoryNotifications memory;
    std::thread watcher([&] { watch_low_memory(shared(), memory); });
    memory.set_low(true);
    // EXPECT rather than ASSERT from here to the join: an early return would destroy a thread that
    // is still joinable, which ends the program.
    EXPECT_TRUE(orvi::testing::eventually([&] { return !loaded() && state().low_memory; }));
    memory.set_low(false);
    EXPECT_TRUE(orvi::testing::eventually([&] { return !state().low_memory; }));
    // Closing ends the watch loop; without it the join would wait forever.
    memory.close();
    watcher.join();
}

TEST_F(Activation, RemovalWaitsForTheJobAndDisablingUnloadsAfterIt) {
    auto lease = activate(kWhisper);
    ASSERT_TRUE(lease.ok());
    // With a lease out, the removal is only noted: the reply still lists the package as installed,
    // with one job. Releasing the lease then unloads the model, deletes the file and clears the
    // note, all before reset returns.
    auto removed = local_models_remove(*shared(), "whisper-large-v3");
    ASSERT_TRUE(removed.ok());
    EXPECT_TRUE(package(*removed, kWhisper).pending_removal);
    EXPECT_TRUE(package(*removed, kWhisper).installed);
    EXPECT_EQ(package(*removed, kWhisper).active_jobs, 1u);
    EXPECT_EQ(local_models_select(*shared(), "whisper-large-v3").error(), "Dieses Modell wird nach der Nutzung entfernt");
    lease->reset();
    EXPECT_FALSE(loaded());
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_TRUE(state().pending_removals.empty());
}

// The lease held here keeps a second activation waiting at the activation lock. Dropping that
// activation while it waits must take it out of the queue without loading its model, recording an
// error or keeping the lock.
TEST_F(Activation, AnAbandonedActivationLoadsNothing) {
    auto lease = activate(kWhisper);
    ASSERT_TRUE(lease.ok());
    install(LocalModelId::ParakeetTdt06bV3, tiny_parakeet_bytes());
    {
        auto dropped = spawn_model_activation(shared(), LocalModelId::ParakeetTdt06bV3);
        ASSERT_TRUE(orvi::testing::eventually([&] { return shared()->activation_lock().waiting() == 1; }));
    }
    lease->reset();
    ASSERT_TRUE(orvi::testing::eventually([&] { return shared()->activation_lock().waiting() == 0; }));
    // Time for a dropped activation that went on after all to change the state checked below.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(state().job_model, kNoModel);
    EXPECT_EQ(state().loaded_id(), kWhisper);
    EXPECT_EQ(state().errors.size(), 0u);
    // The lock is free again.
    EXPECT_TRUE(activate(kWhisper).ok());
}

// The last argument says whether memory was low before. 400000 of 16000000 kB (2.5 %) is low at
// once, and 4000000 kB (25 %) ends the low state. 1200000 kB (7.5 %) lies between the two limits
// and keeps whichever state came before, so the flag does not flicker.
TEST(MemoryReading, LowAndRecoveredWithHysteresis) {
    const std::string meminfo_low = "MemTotal:       16000000 kB\nMemFree: 1 kB\nMemAvailable:     400000 kB\n";
    const std::string meminfo_mid = "MemTotal:       16000000 kB\nMemAvailable:    1200000 kB\n";
    const std::string meminfo_ok = "MemTotal:       16000000 kB\nMemAvailable:    4000000 kB\n";
    const std::string calm = "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n";
    const std::string stalled = "some avg10=55.10 avg60=20.00 avg300=3.00 total=99\n";
    auto low = [](const std::string& m, const std::string& p, bool was) {
        auto r = platform::parse_memory_reading(m, p);
        EXPECT_TRUE(r.has_value());
        return platform::memory_is_low(*r, was);
    };
    EXPECT_TRUE(low(meminfo_low, calm, false));
    EXPECT_FALSE(low(meminfo_mid, calm, false));
    EXPECT_TRUE(low(meminfo_mid, calm, true));
    EXPECT_FALSE(low(meminfo_ok, calm, true));
    // Stalls alone are enough to count as low, even with a quarter of the memory available.
    EXPECT_TRUE(low(meminfo_ok, stalled, false));
    EXPECT_FALSE(platform::parse_memory_reading("garbage", "").has_value());
}

}  // namespace
}  // namespace orvi::local_models::testing
