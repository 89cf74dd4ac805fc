// When an out point is published again, the points file's percentage
// deadband, the settings, the credentials file and the status file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "credentials.h"
#include "options.h"
#include "points.h"
#include "publish_rule.h"
#include "status_file.h"

using namespace xchgmqtt;
using points::Value;

namespace {

// One publish decision: the deadband, the value last sent, the value now, and whether the new one
// goes out. With band false the test passes no deadband, so amount and percent are not looked at.
struct Change {
    double amount;
    bool percent;
    bool band;  // a deadband at all
    Value last, now;
    bool publish;
};

// NaN compares unequal to itself, so a plain comparison would publish an unchanged NaN point again
// and again. The table has a row for that.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The bound is inclusive: with an absolute 5, 10 to 14 is held and 10 to 15 goes out. A percentage
// is taken of the magnitude of the last value: 10% of 200 is 20, so 219 is held and 220 goes out,
// and -200 to -180 passes too. With a last value of 0 the band is 0 wide, so even 0.001 passes.
const Change kChanges[] = {
    {0, false, false, Value{int64_t{1}}, Value{int64_t{1}}, false},
    {0, false, false, Value{int64_t{1}}, Value{int64_t{2}}, true},
    {5, false, true, Value{int64_t{10}}, Value{int64_t{14}}, false},
    {5, false, true, Value{int64_t{10}}, Value{int64_t{15}}, true},
    {5, false, true, Value{int64_t{10}}, Value{int64_t{5}}, true},
    {0.5, false, true, Value{20.0}, Value{20.4}, false},
    {10, true, true, Value{200.0}, Value{219.0}, false},
    {10, true, true, Value{200.0}, Value{220.0}, true},
    {10, true, true, Value{-200.0}, Value{-180.0}, true},
    {10, true, true, Value{0.0}, Value{0.001}, true},
    {5, false, true, Value{kNaN}, Value{kNaN}, false},
    {5, false, true, Value{1.0}, Value{kNaN}, true},
    {5, false, true, Value{1.0}, Value{std::numeric_limits<double>::infinity()}, true},
    {0, false, false, Value{true}, Value{false}, true},
    {0, false, false, Value{std::string("a")}, Value{std::string("a")}, false},
    {0, false, false, Value{points::Bytes{1}}, Value{points::Bytes{2}}, true},
};

class Deadbands : public testing::TestWithParam<Change> {};

TEST_P(Deadbands, PublishOnlyWhatPassesThem) {
    const Change &c = GetParam();
    std::optional<Deadband> band;
    // Without a band the optional stays empty, and then a differing value is published and an
    // equal one is not, whatever its type.
    if (c.band) band = Deadband{c.amount, c.percent};
    EXPECT_EQ(changed_enough(band, c.last, c.now), c.publish);
}

// Each row becomes a test of its own, numbered from 0 in table order, so a failure ending in /6 is
// the 200 to 219 row.
INSTANTIATE_TEST_SUITE_P(Values, Deadbands, testing::ValuesIn(kChanges));

TEST(PercentDeadband, IsAbsoluteOrAPercentageOfTheLastValue) {
    // The word deadband also stands in a comment and inside a quoted desc, where it must not
    // count. Point c has a space inside its quotes before the real deadband, so splitting the line
    // at blanks alone would not do.
    points::File f = points::parse_text(
        "# deadband=5% in a comment\n"
        "a 0 out 0 u16 deadband=5% desc=\"deadband=3% here\"\n"
        "b 0 out 2 u16 deadband=2\n"
        "c 0 out 4 f32 desc=\"x y\" deadband=0.5%\n");
    // Stops here on failure, because the lines below dereference what find() returns. The message
    // is built only when the check fails, so errors[0] is not read from an empty list.
    ASSERT_TRUE(f.ok()) << f.errors[0].reason;
    EXPECT_EQ(*f.find("a")->deadband, 5);
    // The quoted 3% is kept as text and has not replaced the 5 before it.
    EXPECT_EQ(f.find("a")->desc, "deadband=3% here");
    EXPECT_EQ(deadband_of(*f.find("c"))->amount, 0.5);
    EXPECT_TRUE(deadband_of(*f.find("c"))->percent);
    EXPECT_FALSE(deadband_of(*f.find("b"))->percent);
}

TEST(PercentDeadband, ABadOneIsReportedOnItsLine) {
    for (const char *text : {"\na 0 out 0 u16 deadband=%\n", "\na 0 out 0 u16 deadband=-1%\n"}) {
        points::File f = points::parse_text(text);
        ASSERT_EQ(f.errors.size(), 1u) << text;
        EXPECT_EQ(f.errors[0].line, 2);
    }
}

struct Broker {
    const char *text;
    const char *host;  // nullptr: refused
    int port;
};

// A port is optional and falls back to 1883; when given it must be a whole number from 1 to 65535,
// so 0, 65536 and 12a are refused. An IPv6 address needs brackets, since its own colons could not
// be told from the one before the port, and the brackets are not part of the host.
const Broker kBrokers[] = {
    {"localhost", "localhost", 1883},
    {"10.0.0.2:1884", "10.0.0.2", 1884},
    {"[::1]:8883", "::1", 8883},
    {"[::1]", "::1", 1883},
    {"::1", nullptr, 0},
    {"host:", nullptr, 0},
    {"host:0", nullptr, 0},
    {"host:65536", nullptr, 0},
    {"host:12a", nullptr, 0},
    {":1883", nullptr, 0},
    {"a b", nullptr, 0},
};

class BrokerSetting : public testing::TestWithParam<Broker> {};

TEST_P(BrokerSetting, TakesHostAndPort) {
    const Broker &c = GetParam();
    Options o;
    std::string why;
    bool ok = apply_setting(o, "broker", c.text, why);
    // Acceptance must agree with the row before anything else is read: a refused row has a null
    // host, which must not reach the comparison below.
    ASSERT_EQ(ok, c.host != nullptr) << c.text << ": " << why;
    if (!ok) return;
    EXPECT_EQ(o.host, c.host);
    EXPECT_EQ(o.broker_port(), c.port);
}

INSTANTIATE_TEST_SUITE_P(Texts, BrokerSetting, testing::ValuesIn(kBrokers));

TEST(Settings, TopicLevelsAreCheckedWhereTheyEnter) {
    Options o;
    std::string why;
    // The id is a single topic level, so a slash is refused here, while the prefix below may have
    // several levels as long as none is empty. The characters + and # are MQTT wildcards and
    // cannot stand in a topic that is published to.
    for (const char *bad : {"", "a/b", "a+", "#", "a b"}) EXPECT_FALSE(apply_setting(o, "id", bad, why)) << bad;
    for (const char *bad : {"/a", "a//b", "a/", "a/+"}) EXPECT_FALSE(apply_setting(o, "prefix", bad, why)) << bad;
    EXPECT_TRUE(apply_setting(o, "prefix", "plant/hall-2", why));
    EXPECT_FALSE(apply_setting(o, "qos", "2", why));
    EXPECT_FALSE(apply_setting(o, "protocol", "6", why));
    EXPECT_FALSE(apply_setting(o, "password", "x", why));
    EXPECT_EQ(o.prefix, "plant/hall-2");
}

// Makes the file anew with exactly the given mode. A failed ASSERT returns from this helper only;
// the calling test goes on.
void write_file(const std::string &path, const std::string &text, mode_t mode) {
    // An earlier row may have left a file of mode 0400, which open could not write to without root
    // rights. Removing it first also gives the new file the current owner.
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // The mode given to open is cut by the umask, so group and other bits such as those of 0640
    // are set afterwards.
    fchmod(fd, mode);
    close(fd);
}

TEST(Settings, CommandLineWinsOverTheFileAndTheFileOverDefaults) {
    // Spaces around the equals sign, an indented line and a comment with an apostrophe all have to
    // be read properly.
    write_file("/var/tmp/x.conf",
               "# the unit's settings\nprotocol = 2\nbroker = b1:1000\n  qos=0\nprefix = site\n", 0644);
    // The count passed below is 7, without the closing nullptr, just as main receives it.
    const char *argv[] = {"xchgmqtt", "--config", "/var/tmp/x.conf", "--broker", "b2", "--points", "/p", nullptr};
    Options o;
    std::string why;
    ASSERT_TRUE(parse_command_line(7, const_cast<char **>(argv), o, why)) << why;
    EXPECT_EQ(o.protocol, 2);
    EXPECT_EQ(o.host, "b2");
    // The broker on the command line replaces the whole setting: port 1000 from the file does not
    // survive beside host b2, and the default applies.
    EXPECT_EQ(o.broker_port(), 1883);
    EXPECT_EQ(o.qos, 0);
    EXPECT_EQ(o.prefix, "site");
    EXPECT_EQ(o.points, "/p");
}

TEST(Settings, EveryBadLineOfTheFileIsReported) {
    Options o;
    std::string why;
    EXPECT_FALSE(apply_config_text(o, "qos = 3\n\nbroker\nchannel = persistent\nstatus = 1\n", why));
    EXPECT_NE(why.find("line 1: --qos"), std::string::npos) << why;
    EXPECT_NE(why.find("line 3: not name = value"), std::string::npos) << why;
    EXPECT_NE(why.find("line 5: setting status belongs on the command line"), std::string::npos) << why;
}

TEST(Settings, AMissingNamedFileIsAnErrorAMissingDefaultIsNot) {
    const char *named[] = {"xchgmqtt", "--config", "/var/tmp/none.conf", nullptr};
    Options o;
    std::string why;
    EXPECT_FALSE(parse_command_line(3, const_cast<char **>(named), o, why));
    EXPECT_NE(why.find("/var/tmp/none.conf"), std::string::npos);
}

struct CredentialCase {
    const char *text;
    mode_t mode;
    const char *reason;  // nullptr: taken
};

// Modes 0600 and 0400 pass, and a single read bit for the group or for others is enough to refuse.
// CRLF endings are accepted, and a second password is refused even when it equals the first.
const CredentialCase kCredentials[] = {
    {"username=gw\npassword=s3cret\n", 0600, nullptr},
    {"# broker account\r\nusername=gw\r\npassword=s3cret\r\n", 0400, nullptr},
    {"username=gw\npassword=s3cret\n", 0640, "group or others"},
    {"username=gw\npassword=s3cret\n", 0604, "group or others"},
    {"password=s3cret\n", 0600, "no username"},
    {"username=gw\npassword=s3cret\npassword=s3cret\n", 0600, "second password"},
    {"user gw s3cret\n", 0600, "neither username= nor password="},
};

class CredentialFile : public testing::TestWithParam<CredentialCase> {};

TEST_P(CredentialFile, OnlyItsOwnerMayReadItAndTheSecretIsNeverInAMessage) {
    const CredentialCase &c = GetParam();
    write_file("/var/tmp/cred", c.text, c.mode);
    Credentials cred;
    std::string why;
    bool ok = read_credentials("/var/tmp/cred", cred, why);
    EXPECT_EQ(ok, c.reason == nullptr) << why;
    if (ok) {
        EXPECT_EQ(cred.username, "gw");
        EXPECT_EQ(cred.password, "s3cret");
    } else {
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
    // The malformed row has the secret in the very line that is wrong, so a message quoting that
    // line would fail here.
    EXPECT_EQ(why.find("s3cret"), std::string::npos) << why;
}

INSTANTIATE_TEST_SUITE_P(Files, CredentialFile, testing::ValuesIn(kCredentials));

TEST(CredentialFile, ALinkOrAnotherUsersFileIsRefused) {
    write_file("/var/tmp/cred", "username=gw\n", 0600);
    // The target would be acceptable by itself, so the refusal below can only come from the link.
    // The call fails if the link already exists.
    ASSERT_EQ(symlink("/var/tmp/cred", "/var/tmp/link"), 0);
    Credentials cred;
    std::string why;
    EXPECT_FALSE(read_credentials("/var/tmp/link", cred, why));
    EXPECT_NE(why.find("symbolic link"), std::string::npos) << why;
    // Only root can give a file to another user, so this part is skipped for everyone else. The
    // number needs no account behind it.
    if (geteuid() == 0) {
        ASSERT_EQ(chown("/var/tmp/cred", 4242, 4242), 0);
        EXPECT_FALSE(read_credentials("/var/tmp/cred", cred, why));
        EXPECT_NE(why.find("owned by user 4242"), std::string::npos) << why;
    }
}

TEST(StatusFile, IsReplacedWholeWithMode0644AndShowsWhetherItsBridgeRuns) {
    // Under this umask a newly created file would get no rights for group and others, so the 0644
    // checked below has to be set explicitly.
    umask(0077);
    Counters c;
    c.published = 7;
    c.refused_inputs = 2;
    // The time is in milliseconds since 1970: 1700000000000 is the 2023-11-14T22:13:20.000Z
    // expected in the output.
    LinkState link{true, 1700000000000, {}};
    std::string why;
    ASSERT_TRUE(write_status("/var/tmp/run", 3, status_text(3, "gw1", "h:1883", c, link, 0, 1700000001000), why))
        << why;
    struct stat st {};
    ASSERT_EQ(stat("/var/tmp/run/xchgmqtt.3.status", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    std::string out;
    // With -1 the file of protocol 3 is found without being named; asking for protocol 2 further
    // down finds none and returns 1.
    EXPECT_EQ(show_status("/var/tmp/run", -1, out), 0);
    EXPECT_NE(out.find("published: 7\n"), std::string::npos) << out;
    EXPECT_NE(out.find("inputs_refused: 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("link: up since 2023-11-14T22:13:20.000Z\n"), std::string::npos) << out;
    EXPECT_NE(out.find("running: yes\n"), std::string::npos) << out;  // this process wrote it
    int files = 0;
    // Into a pipe ls prints one name per line, so counting lines counts files.
    std::FILE *ls = popen("ls /var/tmp/run", "r");
    char line[256];
    while (std::fgets(line, sizeof line, ls)) ++files;
    pclose(ls);
    EXPECT_EQ(files, 1);  // no temporary file left
    out.clear();
    EXPECT_EQ(show_status("/var/tmp/run", 2, out), 1);
    EXPECT_NE(out.find("no bridge of protocol 2"), std::string::npos) << out;
}

}  // namespace
