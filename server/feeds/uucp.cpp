// UUCP job writer: one job (execute file, data file, then command file) per
// handed-on queue of a UUCP site, job names numbered from the sequence file.
// Called by the site queues with the site's mutex held; seqf_lock makes the
// sequence file's read-and-advance one step for every thread and guards the
// number kept from the file.
#include "server/feeds/uucp.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

#include "server/cfg.h"
#include "server/feeds/feeds.h"
#include "support/files.h"
#include "support/platform.h"
#include "support/sizes.h"
#include "support/split.h"
#include "support/test_hooks.h"

static std::mutex seqf_lock;

static const char job_digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
static const char uupc_digits[] = "!#$%&'()-0123456789@^_`abcdefghijklmnopqrstuvwxyz{}~";

char *job_id_digits(long n, char id[JOB_ID_SIZE])
{
    long v = n % JOB_ID_MODULUS;
    if (v < 0) v += JOB_ID_MODULUS;
    id[0] = job_digits[v / (62 * 62)];
    id[1] = job_digits[(v / 62) % 62];
    id[2] = job_digits[v % 62];
    id[3] = '\0';
    return id;
}

// Writes the number to the sequence file through a new file renamed over it,
// so that a crash never leaves it empty. 0, or -1 (reported).
static int write_seqf(const char *seqf, long n)
{
    std::string failed = seqf;
    int err = ENOENT;
    if (*seqf)
        err = replace_file(seqf, std::to_string(n) + "\n", &failed) == 0 ? 0 : errno;
    if (err) {
        fprintf(stderr, "%s: %s\n", failed.c_str(), strerror(err));
        ksyslog(LOG_ERR, "%s: %s", failed.c_str(), strerror(err));
        return -1;
    }
    return 0;
}

int make_seqf(const char *seqf)
{
    if (!seqf || !*seqf || access(seqf, F_OK) == 0)
        return 0;
    std::lock_guard<std::mutex> guard(seqf_lock);
    std::string failed;
    if (replace_file(seqf, std::to_string((long)getpid()) + "\n", &failed) != 0) {
        ksyslog(LOG_ERR, "%s: %s", failed.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

// The number that the sequence file gives now, as this process last read or
// wrote it there. Only job_id writes the file, so a call after the first
// needs no read (a Message-ID per post). Guarded by seqf_lock.
static std::string known_seqf;
static long known_n;
static bool known = false;

void job_id_forget()
{
    std::lock_guard<std::mutex> guard(seqf_lock);
    known = false;
}

char *job_id(const char *seqf, int advance, char id[JOB_ID_SIZE])
{
    std::lock_guard<std::mutex> guard(seqf_lock);
    long n;
    int opened = 0;
    if (known && known_seqf == seqf) {
        n = known_n;
        opened = 1;
    } else {
        n = (long)getpid();   // a file that gives no number
        FILE *f = xfopen(seqf, "r");
        if (f) {
            opened = 1;
            char line[64];
            if (fgets(line, sizeof line, f)) {
                char *end;
                errno = 0;
                long v = strtol(line, &end, 10);
                if (end != line) n = v;
            }
            fclose(f);
        } else {
            fprintf(stderr, "%s: %s\n", seqf, strerror(errno));
        }
        // A negative or saturated counter starts again at 0.
        if (n < 0 || n == LONG_MAX) n = 0;
    }
    known = false;
    long now_in_file = n;
    if (advance || !opened) {
        if (write_seqf(seqf, n + 1) < 0)
            return advance ? nullptr : job_id_digits(n, id);
        now_in_file = n + 1;
    }
    known_seqf = seqf;
    known_n = now_in_file;
    known = true;
    return job_id_digits(n, id);
}

char *domain_path(char *dir, size_t size, const char *host, const char *file)
{
    std::string s = dir;
    const char *dot = strchr(host, '.');
    if (dot) {
        s += '/';
        s += dot + 1;
        s += '/';
        s.append(host, (size_t)(dot - host));
    } else {
        s += host;
    }
    if (file) s += file;
    if (s.size() >= size) return nullptr;
    memcpy(dir, s.c_str(), s.size() + 1);
    return dir;
}

// Longest n from s's length down to 1 for which text begins with s's first n
// characters; 0 when none.
static size_t common_prefix(const char *text, const std::string &s)
{
    for (size_t n = s.size(); n >= 1; n--)
        if (strncmp(text, s.c_str(), n) == 0) return n;
    return 0;
}

char *uupc_path(const char *node, char *buf, size_t size, const char *file, const char *remote)
{
    constexpr int NUMBER_BYTES = 20;
    std::string r(remote, strnlen(remote, 8));
    std::string p(node, strnlen(node, 8));
    std::string out = r + "/";
    const char *rest = file;
    if (file[0] >= 'A' && file[0] <= 'Z' && file[1] == '.') {
        out += file[0];
        out += '/';
        rest = file + 2;
    }
    size_t nr = common_prefix(rest, r), nl = common_prefix(rest, p);
    if (nr >= nl) {
        rest += nr;
        nl = 0;
    } else {
        rest += nl;
        nr = 0;
    }
    unsigned char number[NUMBER_BYTES] = {0};
    bignum_add(number, (unsigned)(nr * 8 + nl), NUMBER_BYTES);
    for (; *rest && number[0] == 0; rest++) {
        int v = (unsigned char)*rest - 35;
        bignum_multiply(number, 88, NUMBER_BYTES);
        bignum_add(number, (unsigned)(v < 0 ? 0 : v), NUMBER_BYTES);
    }
    std::string digits;
    unsigned rem;
    while (bignum_divide(number, 52, &rem, NUMBER_BYTES)) digits.insert(digits.begin(), uupc_digits[rem]);
    out += digits;
    if (out.size() >= size) return nullptr;
    memcpy(buf, out.c_str(), out.size() + 1);
    return buf;
}

std::string shell_quote(const char *text)
{
    std::string q = "'";
    for (const char *p = text; *p; p++) {
        if (*p == '\'') q += "'\\''";
        else q += *p;
    }
    q += '\'';
    return q;
}

// Header letter of a compressed batch: the first character of the
// compressor program's base name, in lower case.
static char unbatch_letter(const char *compressor)
{
    while (*compressor == ' ' || *compressor == '\t') compressor++;
    const char *end = compressor + strcspn(compressor, " \t");
    const char *base = compressor;
    for (const char *p = compressor; p < end; p++)
        if (*p == '/') base = p + 1;
    return (char)tolower((unsigned char)(base < end ? *base : 'g'));
}

// Writes the data file as the batch header and the compressor's output for
// the queue file. 0, or -1 after logging (the data file may be left partial).
static int compress_queue(const char *queue_path, const char *data_path)
{
    const char *comp = cfg.KORVANCOMPRESSCALL;
    std::string cmd = std::string(comp) + " " + shell_quote(queue_path);
    FILE *out = xfopen(data_path, "wb");
    if (!out) {
        ksyslog(LOG_ERR, "%s: %s", data_path, strerror(errno));
        return -1;
    }
    FILE *in = comp[0] ? kpopen(cmd.c_str(), "rb") : nullptr;
    if (!in) {
        ksyslog(LOG_ERR, "Failed to run %s", cmd.c_str());
        fclose(out);
        return -1;
    }
    int err = 0;
    if (fprintf(out, "#! %cunbatch\n", unbatch_letter(comp)) < 0) err = errno ? errno : EIO;
    char block[512];
    size_t n;
    while (!err && (n = fread(block, 1, sizeof block, in)) > 0)
        if (fwrite(block, 1, n, out) != n) err = errno ? errno : EIO;
    if (fclose(out) != 0 && !err) err = errno;
    int status = kpclose(in);
    int result = 0;
    if (err) {
        ksyslog(LOG_ERR, "%s: %s", data_path, strerror(err));
        result = -1;
    }
    if (status != 0) {
        unsigned code = (status & 0xff) == 0 ? (unsigned)status >> 8 : (unsigned)status;
        ksyslog(LOG_ERR, "%s returned %u", cmd.c_str(), code);
        result = -1;
    }
    return result;
}

// Creates path and writes text to it; 0, or -1 after logging.
static int write_job_file(const char *path, const std::string &text)
{
    FILE *f = xfopen(path, "wb");
    if (!f) {
        ksyslog(LOG_ERR, "%s: %s", path, strerror(errno));
        return -1;
    }
    if (debug_on(DEBUG_FEED)) ksyslog(LOG_DEBUG, "Writing %s", path);
    int err = 0;
    if (fwrite(text.data(), 1, text.size(), f) != text.size()) err = errno ? errno : EIO;
    if (fclose(f) != 0 && !err) err = errno;
    if (err) {
        ksyslog(LOG_ERR, "%s: %s", path, strerror(err));
        return -1;
    }
    return 0;
}

// Path of one local job file in the job directory; "" when it does not fit.
static std::string job_file(const char *jobdir, int uupc, const char *name, const char *site)
{
    char shortname[PATH_SIZE];
    if (uupc) {
        if (!uupc_path(cfg.KORVANNODENAME, shortname, sizeof shortname, name, site)) return "";
        name = shortname;
    }
    std::string path = std::string(jobdir) + "/" + name;
    return path.size() < (size_t)PATH_SIZE ? path : "";
}

static std::string format_name(const char *fmt, const char *a, const char *id)
    __attribute__((format(printf, 1, 0)));
static std::string format_name(const char *fmt, const char *a, const char *id)
{
    char buf[64];
    snprintf(buf, sizeof buf, fmt, a, id);
    return buf;
}

int make_spool(const char *queue_path, const char *site_name, int uupc,
               const char *command, char grade, int compress)
{
    if (!site_name_ok(site_name)) {
        ksyslog(LOG_ERR, "Bad site name '%s'", site_name);
        return -1;
    }
    char jobdir[PATH_SIZE];
    snprintf(jobdir, sizeof jobdir, "%s", cfg.KORVANSPOOLDIR);
    std::string host = site_name;
    const char *dot = strchr(site_name, '.');
    if (!uupc && dot) {
        if (!domain_path(jobdir, sizeof jobdir, site_name, nullptr)) {
            ksyslog(LOG_ERR, "Job directory too long for %s", site_name);
            return -1;
        }
        *strrchr(jobdir, '/') = '\0';
        host.assign(site_name, (size_t)(dot - site_name));
    }

    char id[JOB_ID_SIZE];
    if (!job_id(cfg.KORVANSEQF, 1, id)) {
        ksyslog(LOG_ERR, "No job number for %s, queue kept", site_name);
        return -1;
    }
    if (debug_on(DEBUG_FEED)) ksyslog(LOG_DEBUG, "Spooling job %s for %s", id, site_name);

    const char *node = cfg.KORVANNODENAME;
    char cname[64];
    snprintf(cname, sizeof cname, "C.%.8s%c%3.3s", host.c_str(), grade, id);
    std::string dlocal = format_name("D.%.7s0%sd", node, id);
    std::string dremote = format_name("D.%.7s0%sr", node, id);
    std::string xlocal = format_name("D.%.7s0%se", node, id);
    std::string xremote = format_name("X.%.7s0%sr", node, id);

    std::string xpath = job_file(jobdir, uupc, xlocal.c_str(), site_name);
    std::string dpath = job_file(jobdir, uupc, dlocal.c_str(), site_name);
    std::string cpath = job_file(jobdir, uupc, cname, site_name);
    if (xpath.empty() || dpath.empty() || cpath.empty()) {
        ksyslog(LOG_ERR, "Job path too long for %s", site_name);
        return -1;
    }

    std::string exec_text = std::string("R news ") + cfg.KORVANHOSTNAME + "\n" +
                            "U news " + node + "\n" +
                            "F " + dremote + "\n" +
                            "I " + dremote + "\n" +
                            "C " + command + "\n";
    if (write_job_file(xpath.c_str(), exec_text) < 0) return -1;

    if (debug_on(DEBUG_FEED)) ksyslog(LOG_DEBUG, "Moving %s", dpath.c_str());
    int compressed = 0;
    if (compress) {
        if (compress_queue(queue_path, dpath.c_str()) == 0)
            compressed = 1;
        else
            unlink(dpath.c_str());   // the plain queue takes its place
    }
    if (!compressed && xrename(queue_path, dpath.c_str()) != 0) {
        ksyslog(LOG_ERR, "%s: %s", dpath.c_str(), strerror(errno));
        return -1;
    }

    // Without its command file the job would never be sent: then the queue
    // stays (or comes back) for the next flush and the job's files go.
    std::string cmd_text = "S " + dlocal + " " + dremote + " news - " + dlocal + " 0666\n" +
                           "S " + xlocal + " " + xremote + " news - " + xlocal + " 0666\n";
    if (write_job_file(cpath.c_str(), cmd_text) < 0) {
        if (compressed)
            unlink(dpath.c_str());
        else if (xrename(dpath.c_str(), queue_path) != 0)
            ksyslog(LOG_ERR, "%s: %s", queue_path, strerror(errno));
        unlink(xpath.c_str());
        return -1;
    }
    if (compressed && xremove(queue_path) != 0)
        ksyslog(LOG_WARNING, "%s: %s", queue_path, strerror(errno));
    return 0;
}
