// The listing page: exact bytes, the order of names, the time texts, entry paths,
// and long or odd folder paths.
#include "fixture.h"
#include "folder_names.h"
#include "next_round.h"
#include "trace.h"

#include <sys/wait.h>

namespace {

class listing : public SiteTest {
  public:
    // Writes the file `name` with the modification time `t` and appends its row, with
    // its time as strftime writes it, to `rows`. The file system may hold a far time
    // only up to its own limit, so the row carries the time it holds.
    void add_timed_file(const char *name, time_t t, std::string &rows) {
        write(name, "x");
        timespec ts[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, name, ts, 0), 0) << name;
        struct stat sb;
        ASSERT_EQ(lstat(name, &sb), 0) << name;
        struct tm tm;
        char text[64] = "";
        ASSERT_NE(localtime_r(&sb.st_mtime, &tm), nullptr);
        ASSERT_NE(strftime(text, sizeof text, "  %d  %b   %Y  %H:%M", &tm), 0u);
        rows += "<tr><td><a href=\"" + std::string(name) + "\">" + name + "</a></td><td>" + text +
                "</td><td>1</td></tr>\n";
    }
};

// The exact listing of a small folder: byte order, "." and "..", a folder row, file
// rows, links described by lstat (their own time and size) with a folder's row when
// they lead to a folder, the folder itself too, and a file's row when they lead
// nowhere or round in a loop, percent-encoded targets and escaped texts.
TEST_F(listing, ListingPageExactBytes) {
    write("#hash", "12345");
    write("-dash", "");
    write("B.txt", "BB");
    write("a&b<c>\"d'.txt", "x");
    write("a.txt", "aaa");
    write("café.txt", "café");
    write("my report.txt", "report");
    write("sub/inner.txt", "inner");
    ASSERT_EQ(symlink("a.txt", "link"), 0);
    ASSERT_EQ(symlink("sub", "linksub"), 0);
    ASSERT_EQ(symlink(".", "here"), 0);
    ASSERT_EQ(symlink("missing", "dangling"), 0);
    ASSERT_EQ(symlink("loop", "loop"), 0);
    for (const char *name :
         {"#hash", "-dash", "B.txt", "a&b<c>\"d'.txt", "a.txt", "café.txt", "my report.txt", "sub",
          "link", "linksub", "here", "dangling", "loop", ".", ".."})
        set_mtime(name);

    const std::string body = page(
        "./", file_row("%23hash", "#hash", 5) + file_row("-dash", "-dash", 0) +
                  dir_row(".", ".", lstat_size(".")) + dir_row("..", "..", lstat_size("..")) +
                  file_row("B.txt", "B.txt", 2) +
                  file_row("a%26b%3cc%3e%22d%27.txt", "a&amp;b&lt;c&gt;&quot;d&#39;.txt", 1) +
                  file_row("a.txt", "a.txt", 3) + file_row("caf%c3%a9.txt", "café.txt", 5) +
                  file_row("dangling", "dangling", 7) + dir_row("here", "here", 1) +
                  file_row("link", "link", 5) + dir_row("linksub", "linksub", 3) +
                  file_row("loop", "loop", 4) + file_row("my%20report.txt", "my report.txt", 6) +
                  dir_row("sub", "sub", lstat_size("sub")));
    Conn c;
    EXPECT_EQ(send_dir(c.bev(), "./"), 0);
    EXPECT_EQ(c.take(), listing_answer(body));
}

// Each row carries its own entry's time as strftime writes it, whether the times of
// neighbouring rows are equal, a second or a minute apart, or far apart: times at the
// edges of days, years and the 32-bit range, before 1970, and at and past the end of
// year 9999 where the file system can hold them.
TEST_F(listing, ListingRowsCarryTheirOwnTimes) {
    const time_t t = fixed_time();
    const time_t times[] = {t,          t,          t + 1,        t + 59,       t + 60,
                            t,          0,          -1,           946684799,    2147483647,
                            2147483648, -315619200, 253402300799, 253402300800, t};
    std::string files;
    for (size_t i = 0; i < std::size(times); i++) {
        char name[24];
        snprintf(name, sizeof name, "t%02zu", i);
        ASSERT_NO_FATAL_FAILURE(add_timed_file(name, times[i], files));
    }
    set_mtime(".");
    set_mtime("..");
    const std::string rows =
        dir_row(".", ".", lstat_size(".")) + dir_row("..", "..", lstat_size("..")) + files;
    Conn c;
    EXPECT_EQ(send_dir(c.bev(), "./"), 0);
    EXPECT_EQ(c.take(), listing_answer(page("./", rows)));
}

// Each time text is strftime's in zones whose offset changes: at, just before and
// just after the changes of daylight saving time (a whole hour, and half an hour at
// Lord Howe), a day apart from them, and around a leap second where the zone counts
// them; the zones given by rule need no zone files.
TEST_F(listing, TimeTextsFollowEveryChangeOfTheZonesOffset) {
    struct Zone {
        const char *tz;
        std::vector<time_t> changes;
    } zones[] = {
        {"EST5EDT,M3.2.0,M11.1.0", {1615705200, 1636264800}},
        {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", {1617462000, 1633188600}},
        {"America/New_York", {1615705200, 1636264800, -1633280400}},
        {"Australia/Lord_Howe", {1617462000, 1633188600}},
        {"right/UTC", {1483228826}},
    };
    const time_t steps[] = {-86400 - 1, -43200, -3601, -61, -1, 0, 1, 59, 1799, 3600, 86399};
    for (const Zone &zone : zones) {
        setenv("TZ", zone.tz, 1);
        tzset();
        std::string files;
        int i = 0;
        for (time_t change : zone.changes)
            for (time_t step : steps) {
                char name[24];
                snprintf(name, sizeof name, "t%03d", i++);
                ASSERT_NO_FATAL_FAILURE(add_timed_file(name, change + step, files));
            }
        set_mtime(".");
        set_mtime("..");
        struct tm tm;
        char text[64] = "";
        const time_t fixed = fixed_time();
        ASSERT_NE(localtime_r(&fixed, &tm), nullptr);
        ASSERT_NE(strftime(text, sizeof text, "  %d  %b   %Y  %H:%M", &tm), 0u);
        std::string dirs;
        for (const char *d : {".", ".."})
            dirs += "<tr><td><a href=\"" + std::string(d) + "/\">" + d + "/</a></td><td>" + text +
                    "</td><td>" + std::to_string(lstat_size(d)) + "</td></tr>\n";
        EXPECT_EQ(dir_answer("./"), listing_answer(page("./", dirs + files))) << zone.tz;
        for (int j = 0; j < i; j++) {
            char name[24];
            snprintf(name, sizeof name, "t%03d", j);
            ASSERT_EQ(unlink(name), 0);
        }
    }
}

// Entries come in byte order, as strcmp orders them: names sharing their first eight
// bytes or more, names that begin other names, upper before lower case, bytes above
// 0x7f after every ASCII byte, and control bytes first.
TEST_F(listing, ListingSortsNamesByteForByte) {
    struct Name {
        const char *name;
        const char *href;
    };
    const Name names[] = {
        {"file-0001.txt", "file-0001.txt"},
        {"file-0001", "file-0001"},
        {"file-000", "file-000"},
        {"file-00", "file-00"},
        {"file-0010.txt", "file-0010.txt"},
        {"file-0001.txt~", "file-0001.txt~"},
        {"12345678", "12345678"},
        {"123456789", "123456789"},
        {"1234567", "1234567"},
        {"12345678a", "12345678a"},
        {"12345678A", "12345678A"},
        {"alphabet-soup", "alphabet-soup"},
        {"alphabet", "alphabet"},
        {"Zeta", "Zeta"},
        {"\x01x", "%01x"},
        {"\xc3\xa9", "%c3%a9"},
        {"e", "e"},
        {"~", "~"},
    };
    std::vector<Name> sorted(std::begin(names), std::end(names));
    for (const Name &n : names) {
        write(n.name, "1");
        set_mtime(n.name);
    }
    sorted.push_back({".", "."});
    sorted.push_back({"..", ".."});
    std::sort(sorted.begin(), sorted.end(),
              [](const Name &a, const Name &b) { return strcmp(a.name, b.name) < 0; });
    set_mtime(".");
    set_mtime("..");
    std::string rows;
    for (const Name &n : sorted)
        rows += n.name[0] == '.' ? dir_row(n.href, n.name, lstat_size(n.name))
                                 : file_row(n.href, n.name, 1);
    Conn c;
    EXPECT_EQ(send_dir(c.bev(), "./"), 0);
    EXPECT_EQ(c.take(), listing_answer(page("./", rows)));
}

// A page far longer than one write: every row in order and exact, whatever its
// length (escaped and encoded names, folders, sizes of any width), and the HEAD
// answer with the same length and no page.
TEST_F(listing, LongListingIsExactAcrossItsWholeLength) {
    std::vector<std::pair<std::string, std::string>> rows; // name and its row
    for (int i = 0; i < 3000; i++) {
        char name[64];
        snprintf(name, sizeof name, "n%04d%s", i,
                 std::string(static_cast<size_t>(i % 37), 'x').c_str());
        std::string href = name, text = name;
        if (i % 7 == 0) {
            std::string with = std::string(name) + " & é";
            rows.push_back({with, ""});
            href += "%20%26%20%c3%a9";
            text += " &amp; é";
            write(with, std::string(static_cast<size_t>(i), 'b'));
            set_mtime(with);
            rows.back().second = file_row(href, text, i);
        } else if (i % 11 == 0) {
            write(std::string(name) + "/f", "");
            set_mtime(name);
            rows.push_back({name, dir_row(href, text, lstat_size(name))});
        } else {
            write(name, std::string(static_cast<size_t>(i % 100), 'a'));
            set_mtime(name);
            rows.push_back({name, file_row(href, text, i % 100)});
        }
    }
    set_mtime(".");
    set_mtime("..");
    rows.push_back({".", dir_row(".", ".", lstat_size("."))});
    rows.push_back({"..", dir_row("..", "..", lstat_size(".."))});
    std::sort(rows.begin(), rows.end());
    std::string all;
    for (const auto &row : rows)
        all += row.second;
    const std::string body = page("./", all);
    ASSERT_GT(body.size(), 256u << 10);
    EXPECT_EQ(dir_answer("./"), listing_answer(body));
    Conn c;
    EXPECT_EQ(send_dir(c.bev(), "./", false), 0);
    EXPECT_EQ(c.take(), head(200, "OK", html, static_cast<long>(body.size())));
}

// Entry paths are the resource path run together with the entry name.
TEST_F(listing, ListingWithoutTrailingSlashJoinsNamesToThePath) {
    write("sub/f", "in sub");
    write("sub/g", "in sub");
    write("subf", "beside sub");
    set_mtime("subf");
    const std::string body = page("sub", short_row(".", ".") + short_row("..", "..") +
                                             file_row("f", "f", 10) + short_row("g", "g"));
    Conn c;
    EXPECT_EQ(send_dir(c.bev(), "sub"), 0);
    EXPECT_EQ(c.take(), listing_answer(body));
}

TEST_F(listing, ListingOfLongAndOddResourcePaths) {
    write("sub/f", "ff");
    write("<b>&\"x'/f", "ff");
    for (const char *name : {"sub/f", "sub", "<b>&\"x'/f", "<b>&\"x'", "."})
        set_mtime(name);
    std::string dots2000, dots3000;
    for (int i = 0; i < 2000; i++)
        dots2000 += "./";
    for (int i = 0; i < 3000; i++)
        dots3000 += "./";
    const std::string sub_rows = dir_row(".", ".", lstat_size("sub")) +
                                 dir_row("..", "..", lstat_size(".")) + file_row("f", "f", 2);
    const std::string odd_rows = dir_row(".", ".", lstat_size("<b>&\"x'")) +
                                 dir_row("..", "..", lstat_size(".")) + file_row("f", "f", 2);
    struct Row {
        std::string dirname, title, rows;
    } rows[] = {
        {"sub/", "sub/", sub_rows},
        // Still shorter than the system's path limit: every row is whole.
        {dots2000 + "sub/", dots2000 + "sub/", sub_rows},
        // Longer than the path limit: the folder cannot be read, so head and tail only.
        {dots3000 + "sub/", dots3000 + "sub/", ""},
        {"<b>&\"x'/", "&lt;b&gt;&amp;&quot;x&#39;/", odd_rows},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.dirname.substr(0, 40) + " (" + std::to_string(row.dirname.size()) +
                     " bytes)");
        Conn c;
        EXPECT_EQ(send_dir(c.bev(), row.dirname.c_str()), 0);
        EXPECT_EQ(c.take(), listing_answer(page(row.title, row.rows)));
    }
}

// A folder's names are kept for its next listing only once its times lie
// settled_seconds whole seconds back: a folder changed since could change again with
// times that show nothing. Each case lists a folder of its own, changed after the
// clock passed the moment of the case before.
TEST_F(listing, NamesAreKeptOnlyOnceTheFolderHasSettled) {
    TestClock clock;
    for (const SettleRow &row : settle_rows) {
        SCOPED_TRACE(row.what);
        const std::string d = "d" + std::to_string(row.back);
        write(d + "/a.txt", "a");
        settle_by(clock, d, row.back);
        struct stat sb;
        ASSERT_EQ(stat(d.c_str(), &sb), 0);
        ASSERT_NE(dir_answer(d + "/").find("href=\"a.txt\""), std::string::npos);
        EXPECT_EQ(known_names(sb) != nullptr, row.kept);
    }
}

// The names of a folder that has not changed for a while are kept for its next
// listing; whatever changes it afterwards shows in that listing: an entry added,
// removed or renamed, one added with the folder's time put back, the folder replaced
// by another. The rows are kept for a second at most: a file grown shows its new size
// once that second has passed.
TEST_F(listing, KeptNamesNeverOutliveAChange) {
    TestClock clock;
    auto link = [](const char *name) { return "href=\"" + std::string(name) + "\""; };
    struct Row {
        const char *what;
        std::function<void(const std::string &dir)> change;
        std::vector<std::string> shown, gone; // texts of the listing after the change
    } rows[] = {
        {"entry added",
         [&](const std::string &d) { write(d + "/new.txt", "n"); },
         {link("new.txt"), link("a.txt")},
         {}},
        {"entry removed",
         [](const std::string &d) { ASSERT_EQ(unlink((d + "/a.txt").c_str()), 0); },
         {link("b.txt")},
         {link("a.txt")}},
        {"entry renamed",
         [](const std::string &d) {
             ASSERT_EQ(rename((d + "/a.txt").c_str(), (d + "/z.txt").c_str()), 0);
         },
         {link("z.txt")},
         {link("a.txt")}},
        {"entry added, folder time put back",
         [&](const std::string &d) {
             struct stat sb;
             ASSERT_EQ(stat(d.c_str(), &sb), 0);
             write(d + "/new.txt", "n");
             timespec ts[2] = {sb.st_atim, sb.st_mtim};
             ASSERT_EQ(utimensat(AT_FDCWD, d.c_str(), ts, 0), 0);
         },
         {link("new.txt")},
         {}},
        {"folder replaced",
         [](const std::string &d) {
             ASSERT_EQ(rename(d.c_str(), (d + ".old").c_str()), 0);
             ASSERT_EQ(rename((d + ".spare").c_str(), d.c_str()), 0);
         },
         {link("spare.txt")},
         {link("a.txt")}},
        {"file grown",
         [&](const std::string &d) { write(d + "/b.txt", "bbbbbbbbbb"); },
         {"<td>10</td></tr>"},
         {"<td>2</td></tr>"}},
    };
    // Folders whose times lie a few seconds back, all made at once.
    for (size_t i = 0; i < std::size(rows); i++) {
        const std::string d = "d" + std::to_string(i);
        write(d + "/a.txt", "a");
        write(d + "/b.txt", "bb");
        write(d + ".spare/spare.txt", "s");
    }
    let_times_settle(clock);
    for (size_t i = 0; i < std::size(rows); i++) {
        const Row &row = rows[i];
        SCOPED_TRACE(row.what);
        const std::string d = "d" + std::to_string(i);
        ASSERT_NE(dir_answer(d + "/").find(link("a.txt")), std::string::npos);
        row.change(d);
        clock.advance(DrivenClock::second_ns + 1);
        const std::string after = dir_answer(d + "/");
        for (const std::string &text : row.shown)
            EXPECT_NE(after.find(text), std::string::npos) << text << " missing";
        for (const std::string &text : row.gone)
            EXPECT_EQ(after.find(text), std::string::npos) << text << " still there";
    }
}

// The count of a folder's names, by which a listing is told small or large as its
// names are read, only grows while they are read and sorted a slice at a time, and
// ends at the folder's count.
TEST_F(listing, NamesCountedAsReadNeverFallBack) {
    for (int i = 0; i < 10000; i++)
        write("many/" + std::to_string(i), "");
    const int fd = open("many", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    DirNames names(fd, 0);
    size_t seen = 0;
    while (!names.read_some(0)) {
        ASSERT_GE(names.read_count(), seen);
        seen = names.read_count();
    }
    EXPECT_EQ(names.read_count(), 10002u);
    EXPECT_EQ(names.names().size(), 10002u);
    close(fd);
}

// The entries of a settled folder, looked up once, serve every listing of it for a
// second after the lookups, while the folder's status is unchanged: a file grown
// within that second shows its old size, and its new one once the second has
// passed; an entry added shows at once, as it changes the folder.
TEST_F(listing, SettledFolderEntriesServeForASecondAfterTheirLookup) {
    TestClock clock;
    write("d/a.txt", "a");
    let_times_settle(clock);
    Conn c;
    const auto listing = [&] {
        EXPECT_EQ(send_dir(c.bev(), "d/"), 0);
        return c.take();
    };
    const std::string before = listing();
    ASSERT_NE(before.find("<td>1</td></tr>"), std::string::npos) << before;
    write("d/a.txt", "aaaaaaaaaa");
    clock.advance(DrivenClock::second_ns);
    EXPECT_EQ(listing(), before);
    clock.advance(1);
    EXPECT_NE(listing().find("<td>10</td></tr>"), std::string::npos);
    write("d/b.txt", "b");
    EXPECT_NE(listing().find("href=\"b.txt\""), std::string::npos);
}

// On a file system whose folders' times never move, such as /proc, names are never
// kept: a process started after a listing shows in the next one, and one that has
// ended is gone from the one after.
TEST_F(listing, NamesOfProcAreReadAfreshForEachListing) {
    ASSERT_EQ(symlink("/proc", "proc"), 0);
    const std::string before = dir_answer("proc/");
    ASSERT_NE(before.find("<a href=\"self/\">self/</a>"), std::string::npos) << before;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(10);
        pause();
        _exit(0);
    }
    const std::string row = "<a href=\"" + std::to_string(child) + "/\">";
    const std::string running = dir_answer("proc/");
    kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    const std::string ended = dir_answer("proc/");
    EXPECT_NE(running.find(row), std::string::npos) << "a new process is missing";
    EXPECT_EQ(ended.find(row), std::string::npos) << "an ended process is still listed";
}

// A folder found by a lookup is listed as that folder, whatever its path leads to by
// the time it is listed: the listing takes the lookup's descriptor and asks nothing of
// the path but the text of its title and entry paths.
TEST_F(listing, FolderFoundIsTheFolderListed) {
    write("A/from-a", "a");
    write("B/from-b", "b");
    ASSERT_EQ(symlink("A", "current"), 0);
    BodyFile found;
    ASSERT_TRUE(found.open("current/"));
    ASSERT_TRUE(found.is_dir());
    ASSERT_EQ(unlink("current"), 0);
    ASSERT_EQ(symlink("B", "current"), 0);
    Conn c;
    EXPECT_EQ(send_dir(c.bev(), "current/", true, found.release_folder()), 0);
    const std::string answer = c.take();
    EXPECT_NE(answer.find("<title>current/</title>"), std::string::npos) << answer;
    EXPECT_NE(answer.find("<td><a href=\"from-a\">from-a</a></td>"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("from-b"), std::string::npos) << answer;
}

// Listings whose trace blocks wait (a folder of more names than are traced within the
// request's callback) take turns, the newest and the oldest in turn: one asked for
// behind a crowd is answered within a turn or two, not after the crowd, and the crowd
// is answered whole. The turns are told by the order of the answers; the entry lines
// go to /dev/null in their full length, and each round's slice is the least, so that
// each block takes many rounds, as a large folder's does.
TEST_F(listing, TraceTurnsGoToTheNewestAndTheOldestInTurn) {
    for (int i = 0; i < 5000; i++)
        write("big/entry-" + std::to_string(i) + ".txt", "");
    TestClock clock;
    struct LeastSlice {
        LeastSlice() { next_round_ns = 0; }
        ~LeastSlice() { next_round_ns = saved; }
        int64_t saved = next_round_ns;
    } least;
    let_times_settle(clock); // one table, shared by every listing
    // The trace goes where the test's report does not: the report is made once the
    // trace is back on the test's output.
    struct Quiet {
        Quiet() {
            fflush(stdout);
            const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
            dup2(null, STDOUT_FILENO);
            close(null);
        }
        ~Quiet() { put_back(); }
        void put_back() {
            fflush(stdout);
            if (out >= 0)
                dup2(out, STDOUT_FILENO);
            close(std::exchange(out, -1));
        }
        int out = dup(STDOUT_FILENO);
    } quiet;

    constexpr size_t crowd = 12;
    event_base *base = event_base_new();
    ASSERT_NE(base, nullptr);
    struct Client {
        bufferevent *pair[2] = {};
        TraceBlock trace;
        Listing *slot = nullptr;
        ListingOwner owner = {};
        std::vector<size_t> *answered = nullptr;
        size_t index = 0;
    };
    std::vector<size_t> answered;
    std::vector<Client> clients(crowd + 1);
    const auto ask = [&](size_t i) {
        Client &c = clients[i];
        ASSERT_EQ(bufferevent_pair_new(base, 0, c.pair), 0);
        c.answered = &answered;
        c.index = i;
        c.owner.ready = [](void *arg) {
            auto *me = static_cast<Client *>(arg);
            me->answered->push_back(me->index);
        };
        c.owner.end = [](void *, bool) { ADD_FAILURE() << "a listing was ended"; };
        c.owner.arg = &c;
        c.owner.trace = &c.trace;
        c.owner.slot = &c.slot;
        EXPECT_EQ(send_dir(c.pair[0], "big/", true, -1, &c.owner), 0);
        EXPECT_TRUE(c.owner.pending);
    };
    for (size_t i = 0; i < crowd; i++)
        ask(i);
    while (answered.empty())
        event_base_loop(base, EVLOOP_ONCE);
    const size_t before = answered.size();
    ask(crowd);
    while (answered.size() < crowd + 1)
        event_base_loop(base, EVLOOP_ONCE);
    const size_t turn = std::find(answered.begin(), answered.end(), crowd) - answered.begin();

    for (Client &c : clients) {
        if (c.slot != nullptr)
            listing_detach(c.slot);
        bufferevent_free(c.pair[0]);
        bufferevent_free(c.pair[1]);
    }
    listings_free();
    next_round_free();
    event_base_free(base);
    quiet.put_back();
    ASSERT_LE(before + 3, crowd) << "the crowd was answered before the newcomer came";
    EXPECT_LE(turn, before + 2) << "the newcomer came after " << before
                                << " answers and was answered " << turn + 1 << "th of "
                                << crowd + 1;
}

} // namespace
