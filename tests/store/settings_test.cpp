/*
 * Checks how settings are read from a user file and an optional machine-wide file, merged, and
 * written back. Loading starts from built-in defaults, lets the machine file change some of them
 * and puts the user file on top. A bad file costs its own values but not those of the other one.
 * Each test has its own temporary folder where both files are absent until written, so the order
 * of the tests does not matter.
 */
#include "store/settings.h"
#include "store_fixture.h"

#include <QDir>
#include <sys/stat.h>

using namespace palvero;
using namespace palvero::test;

namespace {

class SettingsTest : public ::testing::Test {
protected:
    QString user() { return dir.filePath("settings.json"); }
    QString machine() { return dir.filePath("defaults.json"); }
    AppSettings load(bool withMachine = true) { return AppSettings::load(user(), withMachine ? std::optional(machine()) : std::nullopt); }
    QTemporaryDir dir;
};

TEST_F(SettingsTest, DefaultsAndRoundTrip)
{
    const AppSettings d = load();
    // The built-in host depends on the build, so the expectation follows it and holds with or
    // without one.
    EXPECT_EQ(d.bridgeEnabled, !QString(kDefaultBridgeHost).isEmpty());
    EXPECT_EQ(d.bridgeHost, kDefaultBridgeHost);
    if (QString(kDefaultBridgeHost).isEmpty()) EXPECT_FALSE(d.bridgeConfigured()); // a plain build tries no bridge
    EXPECT_EQ(d.bridgePort, 45900);
    EXPECT_EQ(d.autoLockMinutes, 15);
    EXPECT_EQ(d.reachPolicy, ReachRule::contacts);
    EXPECT_FALSE(d.lockEnabled());
    std::vector<std::string> keys;
    // The keys are compared in the order they are written, so a setting that is added, renamed or
    // moved must be changed in this list too.
    const Json j = d.toJson();
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string> {"bridgeEnabled", "bridgeHost", "bridgePort", "bridgeToken", "notifications",
                                               "startMinimised", "updateUrl", "autoCheckUpdates", "onboarded", "lockSalt",
                                               "lockHash", "autoLockMinutes", "lockWhenHidden", "pinned", "muted", "hidden",
                                               "reachPolicy", "blocked"}));
    AppSettings s;
    s.blocked = {QString(40, 'a')};
    s.reachPolicy = ReachRule::nobody;
    s.bridgeToken = "mã bí mật";
    s.save(user());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(user()).constData(), &st), 0);
    // The file holds the bridge token and the lock hash, so its mode must be exactly 0600: read
    // and write for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    const AppSettings back = load();
    EXPECT_EQ(back.blocked, s.blocked);
    EXPECT_EQ(back.reachPolicy, ReachRule::nobody);
    EXPECT_EQ(back.bridgeToken, "mã bí mật");
}

TEST_F(SettingsTest, ReadingAndMergeRules)
{
    struct Case {
        const char *label;
        const char *user;    // nullptr: no file
        const char *machine; // nullptr: no file
        std::function<void(const AppSettings &)> check;
    };
    // One wrongly typed port discards the whole file it stands in, and even 45900.0 is wrong
    // because it is a real number. Flags are milder: "yes" or 1 reads as false and the other keys
    // still count. An unusable reachPolicy falls back to contacts, and a name is accepted with
    // "ReachRule." in front. The machine file may set notifications, reachPolicy or
    // autoLockMinutes, but its lock values, blocked list and onboarded flag are ignored.
    const Case cases[] = {
        {"blank host takes the built-in one", R"({"bridgeHost":"   ","bridgeEnabled":false})", nullptr,
         [](const AppSettings &s) {
             // A blank host counts as not set, and then the stored false for bridgeEnabled is
             // passed over as well. With a host of the user's own, the next case keeps that false.
             EXPECT_EQ(s.bridgeEnabled, !QString(kDefaultBridgeHost).isEmpty());
             EXPECT_EQ(s.bridgeHost, kDefaultBridgeHost);
         }},
        {"own host may stay off", R"({"bridgeHost":" b.example ","bridgeEnabled":false})", nullptr,
         [](const AppSettings &s) { EXPECT_FALSE(s.bridgeEnabled); EXPECT_EQ(s.bridgeHost, "b.example"); }},
        {"wrong user type: all defaults", R"({"bridgePort":"1","onboarded":true,"blocked":["x"]})", nullptr,
         [](const AppSettings &s) { EXPECT_FALSE(s.onboarded); EXPECT_TRUE(s.blocked.isEmpty()); EXPECT_EQ(s.bridgePort, 45900); }},
        {"real port fails", R"({"bridgePort":45900.0,"onboarded":true})", nullptr, [](const AppSettings &s) { EXPECT_FALSE(s.onboarded); }},
        {"wrong machine type: user file alone", R"({"onboarded":true})", R"({"bridgePort":"x","notifications":false})",
         [](const AppSettings &s) { EXPECT_TRUE(s.onboarded); EXPECT_TRUE(s.notifications); }},
        {"machine keys apply under the user file", R"({"notifications":true})", R"({"notifications":false,"reachPolicy":"nobody","autoLockMinutes":3})",
         [](const AppSettings &s) { EXPECT_TRUE(s.notifications); EXPECT_EQ(s.reachPolicy, ReachRule::nobody); EXPECT_EQ(s.autoLockMinutes, 3); }},
        {"machine file cannot set locks or lists", nullptr, R"({"lockHash":"h","lockSalt":"s","blocked":["x"],"onboarded":true})",
         [](const AppSettings &s) { EXPECT_FALSE(s.lockEnabled()); EXPECT_TRUE(s.blocked.isEmpty()); EXPECT_FALSE(s.onboarded); }},
        {"reach names", R"({"reachPolicy":"ReachRule.everyone"})", nullptr, [](const AppSettings &s) { EXPECT_EQ(s.reachPolicy, ReachRule::everyone); }},
        {"reach number", R"({"reachPolicy":2})", nullptr, [](const AppSettings &s) { EXPECT_EQ(s.reachPolicy, ReachRule::contacts); }},
        {"string flag is false", R"({"startMinimised":"yes","onboarded":1})", nullptr,
         [](const AppSettings &s) { EXPECT_FALSE(s.startMinimised); EXPECT_FALSE(s.onboarded); }},
        {"not an object", "[1,2]", R"({"notifications":false})", [](const AppSettings &s) { EXPECT_FALSE(s.notifications); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Cases share one folder, so leftovers go first. Otherwise a case with nullptr would still
        // read the file of the case before it.
        QFile::remove(user());
        QFile::remove(machine());
        for (const QString &f : QDir(dir.path()).entryList({"settings.json.corrupt-*"})) QFile::remove(dir.filePath(f));
        if (c.user) writeFile(user(), c.user);
        if (c.machine) writeFile(machine(), c.machine);
        c.check(load());
    }
}

TEST_F(SettingsTest, UnparsableUserFileIsSetAside)
{
    // The closing brace is missing, so nothing can be taken from this file and the blocked list
    // starts empty.
    writeFile(user(), "{\"blocked\":[\"aaaa\"], oops");
    const AppSettings s = load();
    EXPECT_TRUE(s.blocked.isEmpty());
    const QStringList aside = QDir(dir.path()).entryList({"settings.json.corrupt-*"});
    ASSERT_EQ(aside.size(), 1);
    // The set-aside file keeps the exact bytes, so the list inside it can still be recovered by
    // hand.
    EXPECT_EQ(readFile(dir.filePath(aside[0])), "{\"blocked\":[\"aaaa\"], oops");
}

TEST_F(SettingsTest, DerivedFlagsAndCopy)
{
    // A bridge needs both a host that is more than spaces and the enabled flag. A lock needs both
    // hash and salt, so a hash on its own does not lock anything.
    AppSettings s;
    s.bridgeHost = "  ";
    EXPECT_FALSE(s.bridgeConfigured());
    s.bridgeHost = "h";
    s.bridgeEnabled = false;
    EXPECT_FALSE(s.bridgeConfigured());
    s.lockHash = "h";
    EXPECT_FALSE(s.lockEnabled());
    s.lockSalt = "s";
    EXPECT_TRUE(s.lockEnabled());
    s.pinned = {"a"};
    AppSettings c = s.copy();
    // The copy has lists of its own: pinned grows to two entries there and stays at one in the
    // source.
    c.pinned.append("b");
    EXPECT_EQ(s.pinned.size(), 1);
    EXPECT_EQ(encodeJson(s.copy().toJson()), encodeJson(s.toJson()));
}

} // namespace
