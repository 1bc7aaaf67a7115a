// Tests of the option parser, the option-argument readers and _get_params.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RecordingDisplay.h"
#include "app/CommandLine.h"
#include "app/Log.h"
#include "app/OptionParser.h"
#include "app/OptionTable.h"
#include "app/ServerUrlCheck.h"

namespace {

// Owns a command line as argc/argv; argv[0] is the program path.
struct Argv {
    // The program path is put in front so that argv[0] holds it and the options start at argv[1].
    // Pointers are taken into each string's own buffer, so words must not grow or be reallocated
    // after construction, or argv would dangle.
    explicit Argv(std::vector<std::string> args, std::string program = "/usr/local/bin/Updater")
        : words(std::move(args))
    {
        // The insert comes before any pointer is taken, because inserting at the front moves every
        // string already in the vector.
        words.insert(words.begin(), std::move(program));
        for (std::string& w : words)
            pointers.push_back(w.data());
        // The trailing null ends argv the way the C runtime's array ends, and argc() does not
        // count it.
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    char** argv() { return pointers.data(); }
    std::vector<std::string> words;
    std::vector<char*> pointers;
};

// Joins the words with single spaces and no leading space. {"-d", "-D"} gives "-d -D", and an
// empty vector gives "", which the tables use to mean "none".
std::string Joined(const std::vector<std::string>& words)
{
    std::string out;
    for (const std::string& w : words)
        out += (out.empty() ? "" : " ") + w;
    return out;
}

// Each case feeds one command line to a fresh parser. It compares the options accepted, with their
// arguments, against the words the parser refused and put in Rejected().
TEST(OptionParser, MatchingPrefixesArgumentsAndSilentSkips)
{
    struct Case {
        std::vector<std::string> words;
        std::string accepted; // "text" or "text=arg" per accepted option
        // Words refused by the parser. This can include a word taken as an option's argument and
        // refused with it, such as "-5" after "-d".
        std::string rejected;
    };
    // A word after "-d" that starts with a hyphen is never taken as its argument: "-d -D" refuses
    // "-d" and accepts "-D", while "-d -5" refuses both. A prefix is accepted only when one option
    // starts with it, and an exact spelling wins, so "--http" is not ambiguous with "--https". "-x
    // 1" refuses "-x" and drops "1" as a non-option.
    const Case cases[] = {
        {{"-D", "-U"}, "-D -U", ""},
        {{"-d", "40F5849A"}, "-d=40F5849A", ""},
        {{"-d=1234"}, "-d=1234", ""},
        {{"-d="}, "-d=", ""},
        {{"-d"}, "", "-d"},                   // missing argument
        {{"-d", "-D"}, "-D", "-d"},           // a hyphen word is never an argument
        {{"-d", "-5"}, "", "-d -5"},
        {{"-D=1"}, "", "-D=1"},               // value on an option without argument
        {{"-O"}, "-OVERRIDE", ""},            // unique prefix
        {{"-OVER"}, "-OVERRIDE", ""},
        {{"-OVERRIDEX"}, "", "-OVERRIDEX"},
        {{"--htt"}, "", "--htt"},             // prefix of --http and --https
        {{"--http", "--https"}, "--http --https", ""}, // exact beats prefix
        {{"--he"}, "--help", ""},
        {{"-help"}, "", "-help"},             // hyphens must match too
        {{"-y", "-Y"}, "-Y", "-y"},           // case matters
        {{"-x", "1"}, "", "-x"},
        {{"-DU"}, "", "-DU"},                 // no clustering
        {{"stray", "-U", "words"}, "-U", ""}, // non-options are ignored
        {{"-Z", "x", "-I", "y"}, "-Z=x -I", ""},
        {{"-"}, "", "-"},
        {{"-t", "usb"}, "-t=usb", ""},        // values are judged by the caller
    };
    for (const Case& c : cases) {
        Argv args(c.words);
        // A new parser for each case keeps Rejected() limited to this case's words.
        OptionParser parser(args.argc(), args.argv(), UPDATER_OPTIONS, UPDATER_OPTION_COUNT);
        std::vector<std::string> accepted;
        // OptionText() gives the table's full spelling, so "-OVER" records as "-OVERRIDE".
        // OptionArg() is null when there is no argument; "-d=" yields an empty but non-null
        // argument, which records as "-d=".
        while (parser.Next())
            accepted.push_back(std::string(parser.OptionText()) +
                               (parser.OptionArg() ? std::string("=") + parser.OptionArg() : ""));
        // The input words are streamed after each expectation so that a failure names the command
        // line that caused it.
        EXPECT_EQ(Joined(accepted), c.accepted) << Joined(c.words);
        EXPECT_EQ(Joined(parser.Rejected()), c.rejected) << Joined(c.words);
    }
}

TEST(OptionArgs, HexAndDecimalReaders)
{
    struct Case {
        const char* text;
        bool hex;
        uint32_t expected;
    };
    // Each reader returns 0 for text it cannot read in full: empty text, a leading space or sign,
    // a "0x" prefix, a bad digit, or a value past 32 bits. FFFFFFFF and 4294967295 are the largest
    // values accepted, and one more fails. Leading zeros are allowed, so "00042" gives 42.
    const Case cases[] = {
        {"40F5849A", true, 0x40F5849A}, {"abcdef", true, 0xABCDEF},  {"FFFFFFFF", true, 0xFFFFFFFF},
        {"", true, 0},                  {"12G", true, 0},           {"0x12", true, 0},
        {" 12", true, 0},               {"100000000", true, 0},     // more than 32 bits
        {"123", false, 123},            {"12ab", false, 0},         {"4294967295", false, 4294967295u},
        {"4294967296", false, 0},       {"-5", false, 0},           {"+5", false, 0},
        {"", false, 0},                 {"00042", false, 42},
    };
    for (const Case& c : cases) {
        char* end = nullptr;
        // The same end pointer is reused for both readers, since only the returned value is
        // checked in this loop.
        uint32_t value = c.hex ? _get_hex_arg(c.text, &end) : _get_int_arg(c.text, &end);
        EXPECT_EQ(value, c.expected) << (c.hex ? "hex " : "int ") << '"' << c.text << '"';
    }
    char* end = nullptr;
    const char* text = "1A2B";
    EXPECT_EQ(_get_hex_arg(text, &end), 0x1A2Bu);
    // On success, end points just past the last digit read: 4 characters into "1A2B".
    EXPECT_EQ(end, text + 4);
    // With no end pointer, both readers return 0 even for text they could otherwise read.
    EXPECT_EQ(_get_hex_arg("1A2B", nullptr), 0u);
    EXPECT_EQ(_get_int_arg("12", nullptr), 0u);
}

// Sends Log output to a temporary file so that traces can be read back. All package bits are
// cleared before and after each test, so a log mask set by -X in one test cannot leak into the
// next.
class GetParams : public ::testing::Test {
  protected:
    void SetUp() override
    {
        trace = tmpfile();
        // tmpfile can fail, and the ASSERT then stops SetUp before Log is pointed at a null
        // stream.
        ASSERT_NE(trace, nullptr);
        Log::DeactivatePackage(0xFFFFFFFF);
        Log::SetOutput(trace);
    }
    void TearDown() override
    {
        // Log is detached before the file is closed, so nothing writes to a closed FILE.
        Log::SetOutput(nullptr);
        Log::DeactivatePackage(0xFFFFFFFF);
        fclose(trace);
    }
    // Clears the display so that only this call's messages are seen. params is not cleared here:
    // later cases in the table, such as the default URL expected after an earlier -u, rely on
    // _get_params filling it afresh.
    int Parse(std::vector<std::string> words)
    {
        display.lines.clear();
        // args must outlive the call, because argv points into its strings.
        Argv args(std::move(words));
        return _get_params(display, args.argc(), args.argv(), &params);
    }
    // Flushes and then reads from the start, so the text returned holds everything written since
    // the file was opened, across every Parse in the test.
    std::string Trace()
    {
        fflush(trace);
        rewind(trace);
        std::string out;
        int ch;
        while ((ch = fgetc(trace)) != EOF)
            out += static_cast<char>(ch);
        return out;
    }
    FILE* trace = nullptr;
    RecordingDisplay display;
    Parameters params;
};

// With no options, the transport is 1 but is not marked as given. The server URL is the HTTPS
// default, built from the host name and "/cgi/u", and nothing is displayed.
TEST_F(GetParams, DefaultsWithoutOptions)
{
    ASSERT_EQ(Parse({}), 0);
    EXPECT_EQ(params.commands.Bits(), 0u);
    EXPECT_EQ(params.deviceSerial, 0u);
    EXPECT_EQ(params.transport, 1u);
    EXPECT_FALSE(params.transportGiven);
    EXPECT_EQ(params.baudRate, 115200u);
    EXPECT_EQ(params.serverUrl, UPDATE_SERVER_HTTPS_URL);
    EXPECT_EQ(params.serverUrl, "https://" + std::string(UPDATE_SERVER_HOST_NAME) + "/cgi/u");
    EXPECT_TRUE(params.useUEIBytes);
    EXPECT_EQ(params.logFile, "Updater.log");
    EXPECT_EQ(params.logMode, "a+");
    // The program name is argv[0] with its directories dropped: "/usr/local/bin/Updater" gives
    // "Updater".
    EXPECT_EQ(params.programName, "Updater");
    EXPECT_FALSE(params.homeDirectory.empty());
    EXPECT_TRUE(params.buildNumber.empty());
    EXPECT_TRUE(display.lines.empty());
}

TEST_F(GetParams, OptionValuesMessagesAndResult)
{
    using Check = std::function<void(const Parameters&)>;
    // Each case gives the result expected from _get_params and the exact error lines in order.
    // check is null when nothing more needs testing.
    struct Case {
        std::vector<std::string> words;
        int result;
        std::vector<std::string> errors;
        Check check;
    };
    // "-d" strips a 0x or 0X prefix before the hex read, so "0x" alone shows as an empty argument.
    // A serial of 0 is refused. "-b" is read as decimal and stored as text without leading zeros,
    // so "0099528558" gives "99528558"; a refused build leaves the text empty. "-o fast" sets the
    // baud rate to 0 with no message. Transport names are matched case by case: "usb" fails and
    // leaves the transport at 0.
    const Case cases[] = {
        {{"-d", "0x40F5849A"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.deviceSerial, 0x40F5849Au); }},
        {{"-d", "0X40f5849a"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.deviceSerial, 0x40F5849Au); }},
        {{"-d=40F5849A"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.deviceSerial, 0x40F5849Au); }},
        {{"-d", "0"}, 1, {"Invalid serial number obtained from argument [0]"}, nullptr},
        {{"-d", "xyz"}, 1, {"Invalid serial number obtained from argument [xyz]"}, nullptr},
        {{"-d", "12G"}, 1, {"Invalid serial number obtained from argument [12G]"}, nullptr},
        {{"-d", "0x"}, 1, {"Invalid serial number obtained from argument []"}, nullptr},
        {{"-d", "140F5849A"}, 1, {"Invalid serial number obtained from argument [140F5849A]"}, nullptr},
        {{"-r", "0xD272031D"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.routerSerial, 0xD272031Du); }},
        {{"-r", "zz"}, 1, {"Invalid router serial number obtained from argument [zz]"}, nullptr},
        {{"-b", "12ab"}, 1, {"Invalid build number obtained from argument [12ab]"},
         [](const Parameters& p) { EXPECT_EQ(p.buildNumber, ""); }},
        {{"-b", " 12"}, 1, {"Invalid build number obtained from argument [ 12]"}, nullptr},
        {{"-b", "4294967296"}, 1, {"Invalid build number obtained from argument [4294967296]"}, nullptr},
        {{"-b="}, 1, {"Invalid build number obtained from argument []"}, nullptr},
        {{"-b", "0"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.buildNumber, "0"); }},
        {{"-b", "000"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.buildNumber, "0"); }},
        {{"-b", "4294967295"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.buildNumber, "4294967295"); }},
        {{"-b", "0099528558"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.buildNumber, "99528558"); }},
        {{"-o", "fast"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.baudRate, 0u); }},
        {{"-o", "9600"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.baudRate, 9600u); }},
        {{"-t", "TCPIP"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.transport, 2u); EXPECT_TRUE(p.transportGiven); }},
        {{"-t", "TCP"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.transport, 2u); }},
        {{"-t", "USB"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.transport, 1u); EXPECT_TRUE(p.transportGiven); }},
        {{"-t", "RECOVER"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.transport, 255u); }},
        {{"-t", "usb"},
         1,
         {"Invalid transport type:[usb]\nMust be one of the following: USB, TCPIP, RECOVER"},
         [](const Parameters& p) { EXPECT_EQ(p.transport, 0u); }},
        {{"-m", "0"}, 0, {}, [](const Parameters& p) { EXPECT_FALSE(p.useUEIBytes); }},
        {{"-m", "10"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.useUEIBytes); }},
        {{"-m", "trueish"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.useUEIBytes); }},
        {{"-m", "yes"}, 0, {}, [](const Parameters& p) { EXPECT_FALSE(p.useUEIBytes); }},
        {{"-Y"}, 1, {"Unhandled command: [-Y]"}, nullptr},
        {{"-Y", "-h"}, 0, {"Unhandled command: [-Y]"},
         [](const Parameters& p) { EXPECT_TRUE(p.helpRequested && p.commands.IsSet(CMD_HELP)); }},
        {{"-h", "-Y"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.helpRequested); }},
        {{"-X", "1", "-h"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.logMaskGiven && p.helpRequested); }},
        {{"-h", "-X", "1"}, 0, {}, [](const Parameters& p) { EXPECT_FALSE(p.logMaskGiven); }},
        {{"--help"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.helpRequested); }},
        {{"-H"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.helpRequested); }},
        {{"--http", "-u", "http://host:80"},
         1,
         {"Multiple update server URLs specified. Choose one of: --https, --http, or -U <host:port>."},
         nullptr},
        {{"--https", "--https"},
         1,
         {"Multiple update server URLs specified. Choose one of: --https, --http, or -U <host:port>."},
         nullptr},
        {{"--https"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.serverUrl, UPDATE_SERVER_HTTPS_URL); }},
        {{"--http"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.serverUrl, UPDATE_SERVER_HTTP_URL); }},
        {{"-u", "http://localhost:8080"}, 0, {},
         [](const Parameters& p) { EXPECT_EQ(p.serverUrl, "http://localhost:8080"); }},
        {{"-u=HTTPS://h/x"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.serverUrl, "HTTPS://h/x"); }},
        {{"-u", "localhost:8080"}, 1, {"Invalid update server URL [localhost:8080]: -u needs an http:// or https:// URL"},
         [](const Parameters& p) { EXPECT_EQ(p.serverUrl, UPDATE_SERVER_HTTPS_URL); }},
        {{"-u", "http://"}, 1, {"Invalid update server URL [http://]: -u needs an http:// or https:// URL"}, nullptr},
        {{"-u", "ftp://h/x"}, 1, {"Invalid update server URL [ftp://h/x]: -u needs an http:// or https:// URL"}, nullptr},
        {{"-u", ""}, 1, {"Invalid update server URL []: -u needs an http:// or https:// URL"}, nullptr},
        {{"-u="}, 1, {"Invalid update server URL []: -u needs an http:// or https:// URL"}, nullptr},
        {{"-D", "-u"}, 1, {"Missing update server URL: -u needs an http:// or https:// URL"}, nullptr},
        {{"-u", "-G"}, 1, {"Missing update server URL: -u needs an http:// or https:// URL"},
         [](const Parameters& p) { EXPECT_EQ(p.serverUrl, UPDATE_SERVER_HTTPS_URL); }},
        {{"-u", "-u", "http://h/"}, 1, {"Missing update server URL: -u needs an http:// or https:// URL"}, nullptr},
        {{"-OVER"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.override); EXPECT_EQ(p.commands.Bits(), 0u); }},
        {{"-D", "-U", "-B", "-L", "-G", "-I", "-C", "-N", "-J", "-Z", "x"},
         0,
         {},
         [](const Parameters& p) { EXPECT_EQ(p.commands.Bits(), 0x3FFu); }},
        {{"-s", "/dev/ttyS0", "-f", "a.bird", "-i", "/tmp/x", "-l", "msg", "-k", "k.log", "-e", "-n"},
         0,
         {},
         [](const Parameters& p) {
             // All the string options are set in one line. "-e" and "-n" take no argument and only
             // set their flags.
             EXPECT_EQ(p.serialPort, "/dev/ttyS0");
             EXPECT_EQ(p.birdFile, "a.bird");
             EXPECT_EQ(p.storeDirectory, "/tmp/x");
             EXPECT_EQ(p.historyMessage, "msg");
             EXPECT_EQ(p.logFile, "k.log");
             EXPECT_TRUE(p.echo && p.optionN);
         }},
        // Rejected words are skipped silently and do not fail the parse.
        {{"-d", "-D", "-q", "--htt", "-D=1"}, 0, {},
         [](const Parameters& p) { EXPECT_EQ(p.commands.Bits(), uint32_t(CMD_DISCOVER)); EXPECT_EQ(p.deviceSerial, 0u); }},
    };
    // The cases also show that words after "-h" are not acted on: "-h -Y" prints nothing and "-h
    // -X 1" leaves logMaskGiven false. An unhandled option before "-h" is still reported, but the
    // result is 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.words));
        // A case with "-X" activates log bits, which would otherwise stay active for the next
        // case's parse.
        Log::DeactivatePackage(0xFFFFFFFF);
        EXPECT_EQ(Parse(c.words), c.result);
        std::vector<std::string> errors;
        for (const auto& line : display.lines) {
            // Every line _get_params displays in these cases must be an error line.
            EXPECT_TRUE(line.error) << line.text;
            errors.push_back(line.text);
        }
        EXPECT_EQ(errors, c.errors);
        // check also runs after a failed parse, so it can test partial values such as the
        // transport left at 0.
        if (c.check)
            c.check(params);
    }
}

// A "-X" mask takes effect as soon as it is read, so options after it are traced. Several "-X"
// masks are combined with OR: 0x20 | 0x10000 gives 0x10020.
TEST_F(GetParams, LogMaskActivatesAtOnceAndAddsUp)
{
    // Bit 1 is active before -d is read, so its prefix removal is traced.
    ASSERT_EQ(Parse({"-X", "1", "-d", "0x12"}), 0);
    EXPECT_NE(Trace().find("Discarding '0x' serial number prefix\n"), std::string::npos);
    EXPECT_EQ(params.logMask, 1u);

    // A fresh file and cleared bits mean the second Trace() sees only the second parse, with bit 1
    // no longer active.
    Log::DeactivatePackage(0xFFFFFFFF);
    fclose(trace);
    trace = tmpfile();
    Log::SetOutput(trace);
    ASSERT_EQ(Parse({"-d", "0x12", "-X", "0x20", "-X", "0x10000"}), 0);
    EXPECT_EQ(Log::package_bitmask, 0x10020u);
    EXPECT_EQ(params.logMask, 0x10020u);
    std::string text = Trace();
    // Here "-X" comes after "-d", so no bit is active when the prefix is stripped and nothing
    // about it is traced.
    EXPECT_EQ(text.find("Discarding"), std::string::npos);
    // The parameter dump names the program and then shows each argv word in brackets, one per
    // tab-indented line.
    EXPECT_NE(text.find("\nApplication parameters:[Updater]\n\t[/usr/local/bin/Updater]\n\t[-d]\n\t[0x12]\n"),
              std::string::npos)
        << text;
}

TEST_F(GetParams, MalformedLogMaskIsReportedAndActivatesNothing)
{
    // Reading "0x1G" stops at "G". The unread part is reported, no bit is activated and nothing is
    // traced, yet the parse still returns 0 and logMaskGiven is set.
    ASSERT_EQ(Parse({"-X", "0x1G", "-d", "0x12"}), 0);
    EXPECT_EQ(display.Texts(), std::vector<std::string>{"Invalid format for \"-X\" parameter, unprocessed characters [G]"});
    EXPECT_TRUE(params.logMaskGiven);
    EXPECT_EQ(Log::package_bitmask, 0u);
    EXPECT_EQ(Trace(), "");
}

TEST(ServerUrlCheck, PlainHttpOffLoopbackIsUnprotected)
{
    struct Case {
        const char* url;
        bool valid;
        bool unprotected;
    };
    const Case cases[] = {
        {"https://updates.corvantis.example/cgi/u", true, false},
        {"http://updates.corvantis.example/cgi/u", true, true},
        {"HTTP://192.0.2.9/", true, true},
        {"http://127.0.0.1:8080/cgi/u", true, false},
        {"http://127.200.1.1/", true, false},
        {"http://localhost/", true, false},
        {"http://LOCALHOST:1", true, false},
        {"http://[::1]:8080/cgi/u", true, false},
        {"http://[::2]:8080/cgi/u", true, true},
        {"http://user@127.0.0.1/", true, false},
        {"http://127.0.0.1@evil.example/", true, true}, // the host is what follows "@"
        {"http://localhost.evil.example/", true, true},
        {"http://128.0.0.1/", true, true},
        {"http://?x", false, true},
        {"https://", false, false},
        {"127.0.0.1:80", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        // The URL is streamed so that a failure names the row that caused it.
        EXPECT_EQ(IsServerUrl(c.url), c.valid) << c.url;
        EXPECT_EQ(IsUnprotectedServerUrl(c.url), c.unprotected) << c.url;
    }
}

// Backslash separators are dropped as well as slashes, and the extension is kept.
TEST_F(GetParams, ProgramNameDropsWindowsAndPosixDirectories)
{
    Argv args({}, "C:\\tools\\Updater.exe");
    ASSERT_EQ(_get_params(display, args.argc(), args.argv(), &params), 0);
    EXPECT_EQ(params.programName, "Updater.exe");
}

} // namespace
