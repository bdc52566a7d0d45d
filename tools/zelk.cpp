// zelk: shows and prepares the spectra of an experiment.
//
//   zelk [-e EXPERIMENT] COMMAND [ARGUMENTS]
//
// Errors go to standard error as one "zelk: ..." line; exit status 2 for a
// wrong command line, 1 for a failed operation. A new command is one entry
// in the table below and one handler in commands.cpp.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "messages.h"
#include "tool.h"

namespace {

using namespace tool;

// Maps a command line onto one handler. A static table describes the commands; main calls run,
// which reads the options before the command word, looks the word up in the table, sorts the
// remaining arguments into positionals and options as the entry's option list directs, checks the
// number of positionals and calls the handler. The help printers read the same table, so an
// entry's texts and its parsing rules stand together. Errors travel as exceptions from any depth
// up to main, which prints one line and picks the exit status. Argument views point into argv
// throughout, and -e must reach the environment before a handler connects.
const std::vector<command>& commands() {
    // Built once, on the first call, and kept for the life of the process. An entry fills the
    // fields of command in order, ending with the options, minpos, maxpos and the handler.
    // Handlers lean on the two bounds: cmd_subtract reads a.pos[0] and a.pos[1] without a check
    // because its entry says 2, 2. A maxpos of static_cast<std::size_t>(-1) is the largest size
    // there is, so it sets no upper bound. The table cannot mark an option as required; cmd_sum
    // and cmd_subtract test for --to themselves.
    static const std::vector<command> table = {
        {"list", "[PATTERN]", "names and shapes of the spectra",
         "Prints one line per spectrum, in byte order of the names: the name, a tab,\n"
         "then the shape: FIRST COUNT for a one-dimensional spectrum, FIRST COUNT\n"
         "FIRST2 COUNT2 for a two-dimensional one. With PATTERN only the names that\n"
         "match it: \"*\" stands for any run of characters (\"/\" included), \"?\" for\n"
         "one, \"[abc]\" or \"[a-z]\" for one of a set, \"[!a-z]\" for one outside it,\n"
         "and a backslash takes the next character as it is. Quote the pattern so\n"
         "that the shell leaves it alone: zelk list 'hpge*'.\n",
         {}, 0, 1, cmd_list},
        {"show", "NAME [--format json] | --efficiency EFFNAME [--format json]",
         "shape, title, calibration, label and measurement of a spectrum",
         "Prints the lines \"name: NAME\", \"shape: FIRST COUNT [FIRST2 COUNT2]\",\n"
         "\"title: TEXT\", \"calibration: TEXT\" and, when the spectrum has a label,\n"
         "\"label: TEXT\". An empty title or calibration leaves its line at the colon.\n"
         "Then the measurement facts it has: \"live time: S s\", \"real time: S s\",\n"
         "\"dead-time fraction: F\" (1 - live/real, when both are known), \"start time:\n"
         "ISO-DATE\", \"source: FILE (FORMAT)\", \"detector: TEXT\", and \"fact KEY: VALUE\"\n"
         "for any other.\n"
         "  --format json   everything as one JSON object instead (see docs/zelk.md)\n"
         "With --efficiency EFFNAME, the stored efficiency EFFNAME instead: its\n"
         "curve, coefficients with errors, energy range, chi2, the spectrum,\n"
         "certificate and background it came from, and its points with residuals.\n",
         {{"--format", 1}, {"--efficiency", 1}}, 0, 1, cmd_show},
        {"get", "NAME", "the counts of a spectrum",
         "Prints one line per channel: \"CHANNEL COUNT\"; for a two-dimensional\n"
         "spectrum \"CHANNEL INDEX COUNT\", channel by channel within each index.\n",
         {}, 1, 1, cmd_get},
        {"create", "NAME FIRST COUNT [FIRST2 COUNT2]", "a new spectrum with all counts 0",
         "Creates the spectrum NAME with channels FIRST .. FIRST+COUNT-1 and, when\n"
         "FIRST2 and COUNT2 are given, indices FIRST2 .. FIRST2+COUNT2-1 of a second\n"
         "dimension. Every count is 0. Refuses a name that exists already.\n",
         {}, 3, 5, cmd_create},
        {"put", "NAME [FIRST [INDEX]] < FILE", "write counts read from standard input",
         "Reads one integer per line from standard input and writes them to NAME\n"
         "from channel FIRST on (default: the spectrum's first channel). Blank lines\n"
         "are ignored. For a two-dimensional spectrum the values run channel by\n"
         "channel, then index by index, from channel FIRST of index INDEX (default:\n"
         "its first index). A value outside the 32-bit range, a line that is not an\n"
         "integer, or more values than fit from FIRST is an error, and then nothing\n"
         "is written.\n",
         {}, 1, 3, cmd_put},
        {"delete", "NAME", "delete a spectrum", "Deletes the spectrum NAME.\n", {}, 1, 1,
         cmd_delete},
        {"title", "NAME TEXT", "set the title of a spectrum",
         "Sets the title of NAME to TEXT (an empty TEXT clears it).\n", {}, 2, 2, cmd_title},
        {"calibrate",
         "NAME KIND UNIT A0 A1 [A2 [A3]] [--errors S0 S1 [S2 [S3]]] "
         "[--correlations R01 R02 R03 R12 R13 R23]",
         "set the energy calibration of a spectrum",
         "Sets the calibration of NAME: its KIND (\"linear\" for a straight line with\n"
         "A0 and A1, \"poly\" for a polynomial of up to four coefficients), the UNIT of\n"
         "the energy, the coefficients A0..A3, their errors S0..S3 (missing ones are\n"
         "0) and the correlations of the coefficients (all 0 when not given).\n",
         {{"--errors", many}, {"--correlations", many}}, 5, 7, cmd_calibrate},
        {"uncalibrate", "NAME", "remove the calibration of a spectrum",
         "Removes the calibration of NAME: its calibration text becomes empty.\n", {}, 1, 1,
         cmd_uncalibrate},
        {"check", "", "check the experiment's integrity",
         "Checks the experiment file. Prints \"ok\" when it is sound; otherwise prints\n"
         "the problems found and exits with status 1.\n",
         {}, 0, 0, cmd_check},
        {"export", "NAME [--format y|xy|csv|json|n42|spe]", "the counts of a spectrum as a file",
         "Prints the counts of NAME on standard output in one of these forms:\n"
         "  y     one count per line, the first channel's first; textload reads it\n"
         "        back as it was (layout y). Only for spectra that start at channel 0.\n"
         "  xy    \"CHANNEL COUNT\" per line; textload -format xy reads it back as it\n"
         "        was. The default.\n"
         "  csv   a header line \"channel,count\" (\"channel,index,count\" for two\n"
         "        dimensions), then one line per count.\n"
         "  json  one object: name, shape, title, calibration and the counts (for two\n"
         "        dimensions an array per index).\n"
         "  n42   an N42 XML file (2011 edition) with counts, times, start time,\n"
         "        calibration, title and detector; needs the times and start time\n"
         "        and a spectrum from channel 0.\n"
         "  spe   a text $-section SPE file with what the spectrum has of the same.\n"
         "y, xy, n42 and spe are for one-dimensional spectra; zelk import reads n42,\n"
         "spe and csv back.\n",
         {{"--format", 1}}, 1, 1, cmd_export},
        {"import", "FILE... [--name NAME] [--format FORMAT] [--live S] [--real S] [-j N]", "spectra from detector files",
         "Reads each FILE, a spectrum file as detector software writes it, and stores\n"
         "its spectra with their calibration, title and measurement facts (live and\n"
         "real time, start, source file and format, detector; zelk show prints them).\n"
         "The format is found from the content (the extension decides only between\n"
         "equally likely ones):\n"
         "  spe      text $-section SPE          chn      integer binary CHN\n"
         "  spc      binary SPC                  cnf      CAM CNF\n"
         "  n42      N42 XML, 2011 edition       iec1455  IEC 1455 text\n"
         "  rcxml    handheld ResultDataFile XML csv      one or two columns\n"
         "  textspc  text SPC (key : value lines, then counts)\n"
         "  text     plain counts, blank-separated, from channel 0 (only when named)\n"
         "  --name NAME      the spectrum's name (one FILE only); default: the file's\n"
         "                   name without folder and extension\n"
         "  --format FORMAT  read every FILE as FORMAT instead of detecting it\n"
         "  --live S         the live time in seconds of every spectrum stored (over\n"
         "                   what a file says, with a warning where it differs)\n"
         "  --real S         the real time in seconds, likewise\n"
         "  -j N             decode N files at a time (default: one per processor);\n"
         "                   they are stored, and reported, in the order given\n"
         "Further spectra of a file are NAME/ROLE when the file gives each a distinct\n"
         "role (NAME/background), NAME/2, NAME/3 ... otherwise. A spectrum of the same\n"
         "name is replaced. Counts must be whole numbers from 0 to 2147483647. Any\n"
         "problem with any FILE stores nothing. Prints \"NAME: N channels, FORMAT\" per\n"
         "spectrum stored.\n",
         {{"--name", 1}, {"--format", 1}, {"--live", 1}, {"--real", 1}, {"-j", 1}}, 1, 1000000, cmd_import},
        {"copy", "NAME NEWNAME", "copy a spectrum under a new name",
         "Makes NEWNAME a copy of NAME: shape, counts, title, calibrations and the\n"
         "other texts the experiment keeps for it. Refuses a NEWNAME that exists.\n",
         {}, 2, 2, cmd_copy},
        {"rename", "NAME NEWNAME", "give a spectrum a new name",
         "Gives the spectrum NAME the name NEWNAME, with everything it holds.\n"
         "Refuses a NEWNAME that exists.\n",
         {}, 2, 2, cmd_rename},
        {"info", "", "the experiment's file, format version, spectra and size",
         "Prints the lines \"file: PATH\", \"schema version: N\", \"spectra: N\" and\n"
         "\"size: N bytes\" (the pages the database uses, its write-ahead log included).\n",
         {}, 0, 0, cmd_info},
        {"plot",
         "NAME -o FILE.svg [--from CH] [--to CH] [--log] [--energy [LO HI]] [--mark CH|CH:CH ...] "
         "[--peaks [--fwhm F|auto] [--accept P]] [--fit] [--lines FILE] [--nuclides LIST]",
         "an SVG picture of a spectrum",
         "Draws the counts of NAME into FILE.svg, a standalone SVG picture for any\n"
         "browser, and prints nothing.\n"
         "  --from CH --to CH   the channels drawn (default: all)\n"
         "  --log               counts on a logarithmic axis\n"
         "  --energy            energy on the horizontal axis (needs a calibration)\n"
         "  --energy LO HI      the same, drawing the channels whose energies lie\n"
         "                      in LO..HI (in the calibration's unit; not with\n"
         "                      --from or --to)\n"
         "  --mark CH ...       a line at each channel CH; CH:CH shades a region\n"
         "  --peaks             runs the peak search of gaussfind over the channels\n"
         "                      drawn and marks each accepted peak with its energy\n"
         "                      (its channel when there is no calibration)\n"
         "  --fwhm F            the peaks' expected full width at half maximum, in\n"
         "                      channels (default 6); auto: the width calibration's\n"
         "                      width at each energy (see zelk peaks)\n"
         "  --accept P          the largest relative error of a peak's area, in\n"
         "                      percent (default 10; 100 or more: no area test)\n"
         "  --lines FILE        reference lines: one \"ENERGY [LABEL]\" per line,\n"
         "                      drawn as labelled lines (needs a calibration)\n"
         "  --nuclides LIST     the lines of the nuclides of LIST (comma-separated)\n"
         "                      from the bundled line table, labelled with the\n"
         "                      nuclide (needs a calibration)\n"
         "  --fit               the peak fit of the channels drawn (as zelk peaks\n"
         "                      --fit; --fwhm gives its width): the fitted model and\n"
         "                      continuum over each region, and the residuals\n"
         "                      (n - m)/sqrt(m) in a panel below\n",
         {{"-o", 1},
          {"--from", 1},
          {"--to", 1},
          {"--log", 0},
          {"--energy", many},
          {"--mark", many},
          {"--peaks", 0},
          {"--fwhm", 1},
          {"--accept", 1},
          {"--fit", 0},
          {"--lines", 1},
          {"--nuclides", 1}},
         1, 1, cmd_plot},
        {"peaks",
         "NAME|PATTERN... [--fit] [--fwhm F|auto] [--accept P] [--limit LO HI] [--format table|csv|json] [-j N]",
         "the peak search over whole spectra, as data",
         "Runs gaussfind's peak search over each spectrum named (a name, or a pattern\n"
         "as in zelk list), whole: a spectrum longer than the search's 8192 channels\n"
         "is searched in overlapping windows and the peaks merged, numbered once.\n"
         "One row per peak: spectrum, peak, channel, channel_err, area, area_err,\n"
         "fwhm (channels), and for a calibrated spectrum fwhm_keV, energy and\n"
         "energy_err (in the calibration's unit).\n"
         "  --fwhm F       expected full width at half maximum, channels (default 6)\n"
         "  --fwhm auto    the width the spectrum's width calibration (zelk fit)\n"
         "                 gives at each energy, over pieces of the spectrum within\n"
         "                 which it changes by less than 15 %\n"
         "  --accept P     largest relative area error, percent (default 10; 100 or\n"
         "                 more: no area test)\n"
         "  --limit LO HI  search only channels LO..HI\n"
         "  --format       table (the default, rounded as gaussfind prints), csv\n"
         "                 or json (full precision; no value: empty in csv, null\n"
         "                 in json)\n"
         "  --fit          measures the peaks by the peak fit (docs/peakfit.md): the\n"
         "                 search's candidates grouped into regions, each fitted by\n"
         "                 Poisson maximum likelihood with Gaussian peaks, a low-\n"
         "                 energy tail, a step and a linear continuum; peaks in the\n"
         "                 residuals added where they improve the fit. The width is\n"
         "                 --fwhm's, else the width calibration's, else estimated\n"
         "                 from the spectrum; no --accept. Adds the columns region,\n"
         "                 region_chi2_dof (Pearson), tail, step and status (0 ok,\n"
         "                 1 not converged, 2 singular, 3 bad value, 4 too few\n"
         "                 channels); json adds each region's parameters, their\n"
         "                 covariance and the fitted curves\n"
         "  -j N           search (or fit) in N threads (default: one per core);\n"
         "                 the output is the same, in the same order, for any N\n"
         "A spectrum that cannot be searched is reported on standard error and the\n"
         "others still are; the exit status is then 1.\n",
         {{"--fit", 0}, {"--fwhm", 1}, {"--accept", 1}, {"--limit", many}, {"--format", 1}, {"-j", 1}},
         1, static_cast<std::size_t>(-1), cmd_peaks},
        {"integrate", "NAME|PATTERN... LO HI [--background N] [--energy] [--format table|csv|json] [-j N]",
         "the net area of a region above its continuum, as data",
         "Integrates channels LO..HI of each spectrum named (a name, or a pattern as\n"
         "in zelk list): the first and last N channels of the region estimate a\n"
         "straight continuum under the channels between them, whose variance the\n"
         "net area's error carries (areacalc takes its two end channels as exact).\n"
         "One row per spectrum: spectrum, low, high, total, background, net_area,\n"
         "net_area_err, centroid, centroid_err, width, width_err, energy, energy_err.\n"
         "  --background N  continuum channels at each end (default 3, at most 4095)\n"
         "  --energy   LO and HI are energies, turned into channels through each\n"
         "             spectrum's calibration\n"
         "  --format   table (the default, rounded as areacalc prints), csv or json\n"
         "             (full precision; no value: empty in csv, null in json)\n"
         "  -j N       integrate in N threads (default: one per core); the output\n"
         "             is the same, in the same order, for any N\n"
         "A spectrum that cannot be integrated is reported on standard error and the\n"
         "others still are; the exit status is then 1.\n",
         {{"--background", 1}, {"--energy", 0}, {"--format", 1}, {"-j", 1}},
         3, static_cast<std::size_t>(-1), cmd_integrate},
        {"fit",
         "NAME... (--lines FILE | --sources LIST) [--degree 1|2|3] [--fit] [--fwhm F] [--accept P] "
         "[--limit LO HI] [--dry-run] [--force] [--json]",
         "fit the energy calibration to known lines and store it",
         "Searches the peaks of each NAME (spectra of one detector, e.g. one source\n"
         "measured at a time), matches them to known lines, fits E(channel) by\n"
         "weighted least squares and stores the calibration, with the errors and\n"
         "correlations of its coefficients, on every NAME. Prints the matched lines\n"
         "(line energy, channel and error, fitted energy, residual in keV and in\n"
         "standard deviations), the lines not found, the coefficients with their\n"
         "errors, their correlations, chi2 and the degrees of freedom, and the width\n"
         "model FWHM(E) = sqrt(w0 + w1*E + w2*E^2) fitted to the matched peaks with\n"
         "every term non-negative (sqrt(w0 + w1*E) for a scintillator, 1.2 % or more\n"
         "at 662 keV, unless w2 halves chi2/dof), with each line's width residual;\n"
         "a model not positive over the spectra's energy range is not stored.\n"
         "  --lines FILE      the lines: one \"ENERGY [LABEL]\" per line, in keV\n"
         "                    (at most 1 MiB)\n"
         "  --sources LIST    the calibration lines of the named sources of the\n"
         "                    bundled line table, e.g. Cs-137,Co-60\n"
         "  --degree D        1, 2 or 3 (default 2 from four matched lines on, else 1)\n"
         "  --fwhm F          the peak search's width in channels (default: found\n"
         "                    from the spectrum's clearest peaks)\n"
         "  --accept P        the search's largest relative area error, percent (10)\n"
         "  --fit             the peaks' centroids, areas and widths from the peak\n"
         "                    fit (as zelk peaks --fit; with --fwhm F its width, else\n"
         "                    the stored width calibration, else one estimated from\n"
         "                    the spectrum); no --accept\n"
         "  --limit LO HI     search only channels LO..HI\n"
         "  --dry-run         fit and print, store nothing\n"
         "  --force           store even an absurd fit (chi2/dof above 1000 and a line\n"
         "                    missed by more than a fifth of its peak's width)\n"
         "  --json            the matched points and the fit as one JSON object\n"
         "Without a calibration the map from channel to energy is found by trying\n"
         "pairs of strong peaks against pairs of lines; with one (in keV) the lines\n"
         "are matched within a few peak widths of it. A fit needs at least one more\n"
         "matched line than coefficients; otherwise nothing is stored.\n",
         {{"--lines", 1},
          {"--sources", 1},
          {"--degree", 1},
          {"--fit", 0},
          {"--fwhm", 1},
          {"--accept", 1},
          {"--limit", many},
          {"--dry-run", 0},
          {"--force", 0},
          {"--json", 0}},
         1, 64, cmd_fit},
        {"identify", "NAME [--fwhm F|auto] [--accept P] [--min-lines N] [--format table|csv|json]",
         "the nuclides a calibrated spectrum shows",
         "Searches the peaks of NAME (at the width calibration's widths when it has\n"
         "one, else at the widths its own clearest peaks show, or at --fwhm F\n"
         "channels) and scores every nuclide of the line library (lines_extended.tsv)\n"
         "by how well its whole line pattern explains them: a line matches a peak\n"
         "within 3 standard deviations of their difference (the peak's energy error,\n"
         "calibration included, the line's, a blend's spread and a calibration-offset\n"
         "term of at least 0.15 FWHM, estimated from the lines already named);\n"
         "expected areas follow the intensities and a generic efficiency shape of\n"
         "the detector kind; lines that should show and do not count against it;\n"
         "peaks already explained count once. Nuclides are named greedily by score\n"
         "(evidence of 8 standard deviations, 60 % of the expected pattern seen, N\n"
         "distinct peaks, default 1); natural ones (K-40, the U-238 and Th-232\n"
         "series) are listed after the sources. The table gives per nuclide its\n"
         "score, the share of its pattern seen, its matched and expected lines and\n"
         "the matches (line keV: peak keV), then the peaks explained otherwise\n"
         "(annihilation, Pb/Bi x-rays, escape and sum peaks) and the unexplained\n"
         "ones; csv and json give the differences in keV and standard deviations\n"
         "and the missing lines. See docs/identify.md.\n",
         {{"--fwhm", 1}, {"--accept", 1}, {"--min-lines", 1}, {"--format", 1}}, 1, 1, cmd_identify},
        {"efficiency",
         "NAME --certificate FILE (--save EFFNAME | --dry-run) [--background BGNAME] [--degree N] "
         "[--exclude NUCLIDE,...] [--peak-to-total SPECTRUM=NUCLIDE,... [--peak-to-total-background BGNAME]] "
         "[--timezone OFFSET] [--format table|json]",
         "fit the full-energy-peak efficiency of a geometry to a calibration source",
         "Fits the efficiency of the geometry of NAME, a calibrated spectrum (energy\n"
         "and width calibration, as zelk fit stores them) of a certified source, and\n"
         "stores it in the experiment as EFFNAME. Each line of each certified nuclide\n"
         "whose peak is found gives a point: net area / (live time x activity at the\n"
         "measurement start x emission probability), corrected for decay during the\n"
         "measurement. The curve: ln(eff) a polynomial in ln(E/e0), fitted by least\n"
         "squares with the points' full covariance. Points of nuclides with\n"
         "true-coincidence summing are shown but not fitted, unless --peak-to-total\n"
         "is given: then the detector's peak-to-total ratio is fitted to\n"
         "coincidence-free point sources, kept with the efficiency, and the points\n"
         "of nuclides with a level scheme in cascades.tsv are corrected for summing\n"
         "(first order) and fitted. Prints the curve and its points\n"
         "(docs/activity.md).\n"
         "  --certificate FILE  one nuclide a line: nuclide, activity in Bq,\n"
         "                      uncertainty in percent, ISO 8601 reference time\n"
         "  --save EFFNAME      the name to store it under (an efficiency of that\n"
         "                      name is replaced; a spectrum is not)\n"
         "  --background BGNAME subtract the background spectrum's peaks, scaled by\n"
         "                      live time\n"
         "  --degree N          of the polynomial, 1 to 6 (default 4)\n"
         "  --exclude LIST      nuclides whose points are not fitted\n"
         "  --peak-to-total LIST calibrated spectra of coincidence-free point\n"
         "                      sources, SPECTRUM=NUCLIDE items: their\n"
         "                      peak-to-total ratios (net peak / net counts above\n"
         "                      30 keV) for the summing correction\n"
         "  --peak-to-total-background BGNAME the background subtracted from\n"
         "                      them, scaled by live time\n"
         "  --timezone OFFSET   the offset (+01:00) of times stated without one\n"
         "                      (default UTC)\n"
         "  --dry-run           fit and print, store nothing\n"
         "  --format json       the curve and points as one JSON object\n",
         {{"--certificate", 1},
          {"--save", 1},
          {"--background", 1},
          {"--degree", 1},
          {"--exclude", 1},
          {"--peak-to-total", 1},
          {"--peak-to-total-background", 1},
          {"--timezone", 1},
          {"--dry-run", 0},
          {"--format", 1}},
         1, 1, cmd_efficiency},
        {"activity",
         "NAME --efficiency EFFNAME [--nuclides LIST] [--background BGNAME] [--at TIME] [--mass KG] "
         "[--extrapolate] [--timezone OFFSET] [--format table|csv|json]",
         "activities of nuclides in a spectrum, or their detection limits",
         "For each nuclide of LIST (without --nuclides: those identification names\n"
         "for NAME, as zelk identify does): its activity in Bq at TIME (default: the\n"
         "measurement start) from each of its lines whose peak is found in NAME (net\n"
         "area / (live time x efficiency x emission probability), decay-corrected),\n"
         "their weighted mean, its standard uncertainty with the counting,\n"
         "efficiency, emission-probability and half-life parts, and chi2 of the\n"
         "lines with the outliers named. A nuclide whose strongest line does not\n"
         "pass the decision threshold (ISO 11929) is not detected: then \"< \" its\n"
         "detection limit. Nuclides with true-coincidence summing are corrected\n"
         "(first order) when EFFNAME holds a peak-to-total ratio (zelk efficiency\n"
         "--peak-to-total) and the nuclide a level scheme, else flagged\n"
         "(docs/activity.md).\n"
         "  --efficiency EFFNAME an efficiency zelk efficiency stored\n"
         "  --nuclides LIST      comma-separated nuclides, e.g. Cs-137,Co-60\n"
         "                       (default: identification's)\n"
         "  --background BGNAME  subtract the background spectrum's peaks, scaled\n"
         "                       by live time\n"
         "  --at TIME            ISO 8601 reference time of the activities\n"
         "  --mass KG            also give Bq/kg\n"
         "  --extrapolate        use the efficiency outside its energy range\n"
         "  --timezone OFFSET    the offset (+01:00) of times stated without one\n"
         "                       (default UTC)\n"
         "  --format F           table (default), csv or json\n",
         {{"--efficiency", 1},
          {"--nuclides", 1},
          {"--background", 1},
          {"--at", 1},
          {"--mass", 1},
          {"--extrapolate", 0},
          {"--timezone", 1},
          {"--format", 1}},
         1, 1, cmd_activity},
        {"sum", "NAME NAME... --to RESULT", "add spectra, with their live and real times",
         "Adds the counts of the spectra NAME (all of one shape) into the new\n"
         "spectrum RESULT, whose live and real times are the sums of theirs (unknown\n"
         "when one lacks them) and whose start time is the earliest; calibration and\n"
         "other facts come from the first NAME. RESULT must not exist.\n",
         {{"--to", 1}}, 2, 1000000, cmd_sum},
        {"subtract", "NAME BGNAME --to RESULT", "a net spectrum: NAME less its background",
         "Writes RESULT = NAME - r x BGNAME channel by channel, r the ratio of their\n"
         "live times, rounded to whole counts (they may be negative), with NAME's\n"
         "live, real and start times and calibration. The per-channel variances\n"
         "(NAME + r^2 x BGNAME, plus 1/12 for the rounding) go to the companion\n"
         "spectrum RESULT/variance in sixteenths of a count (fact variance_scale 16);\n"
         "RESULT's fact variances names it. Neither may exist.\n",
         {{"--to", 1}}, 2, 2, cmd_subtract},
        {"transfer", "FROM TO [--replace]", "copy every spectrum of one experiment into another",
         "Copies every spectrum of the experiment FROM into the experiment TO, each a\n"
         "file or a server's postgresql:// URI: name, shape, counts, title,\n"
         "calibrations, identification and measurement facts. TO receives them in one\n"
         "transaction: when anything fails (or the run is stopped) TO stays as it\n"
         "was. FROM is read as it was when the transfer began, and is not changed.\n"
         "A name TO holds already is refused before anything is written, unless\n"
         "  --replace   the spectrum of that name in TO is replaced\n"
         "TO's other spectra stay. TO is made when it is a file that does not exist;\n"
         "FROM must exist. Prints \"N spectra transferred\".\n"
         "FROM or TO written env:NAME is the experiment the environment variable NAME\n"
         "holds, so that a server's password stays off the command line (libpq's\n"
         "PGPASSWORD, ~/.pgpass and PGSERVICE keep it out of the URI altogether).\n",
         {{"--replace", 0}}, 2, 2, cmd_transfer},
        {"serve", "[--port N] [--bind ADDR] [--allow-host NAME...] [--open]", "a read-only web view of the experiment",
         "Serves the experiment over HTTP: pages that list the spectra and draw one\n"
         "(zoom, peaks, reference lines, a dragged region integrated, a second\n"
         "spectrum overlaid), and the JSON API they read (see docs/serve.md). Prints\n"
         "its URL and serves until Ctrl-C. Changes nothing.\n"
         "  --port N     the TCP port (default 8470; 0: any free port)\n"
         "  --bind ADDR  the numeric address to listen on (default 127.0.0.1, this\n"
         "               machine only); another address makes the experiment\n"
         "               readable by anyone who reaches it\n"
         "  --allow-host NAME...  host names the requests may give besides the\n"
         "               address and localhost (others are refused, 421)\n"
         "  --open       opens the page in the desktop's browser (xdg-open)\n",
         {{"--port", 1}, {"--bind", 1}, {"--allow-host", many}, {"--open", 0}}, 0, 0, cmd_serve},
    };
    // Returned by reference, so each caller sees the same elements and a pointer to one of them
    // stays good until the process ends.
    return table;
}

// Finds an entry by its exact name in a linear scan, nullptr when there is none, and callers have
// to test for that. Abbreviations are not matched: "sub" does not find subtract. "help" has no
// entry, since run handles that word before it looks here.
const command* find_command(std::string_view name) {
    for (const auto& c : commands()) {
        // The loop variable has to stay a reference: the address handed out is that of the table's
        // own element, while the address of a copy would dangle as soon as the loop moved on.
        if (c.name == name) return &c;
    }
    return nullptr;
}

// Assembles the whole text in one string, with the command lines generated from the table in table
// order, so a new entry appears in the help without further work. It ends with put() and leaves
// the flush to the caller.
void print_tool_help() {
    std::string t =
        "usage: zelk [-e EXPERIMENT] COMMAND [ARGUMENTS]\n"
        "\n"
        "Shows and prepares the spectra of an experiment.\n"
        "\n"
        "  -e EXPERIMENT  the experiment file to use; without it, the file named\n"
        "                 by ZELK_EXPERIMENT, else experiment.db in the working folder\n"
        "  --help         this text; \"zelk COMMAND --help\" describes a command\n"
        "\n"
        "commands:\n";
    for (const auto& c : commands()) {
        // Pads the indented name to 16 characters so that the summaries line up: "  list" has 6
        // and gets 10 blanks, "  uncalibrate", the longest at present, has 13 and gets 3. resize()
        // also shortens, so a name of 14 characters would touch its summary and a longer one would
        // lose its end.
        std::string line = "  " + std::string(c.name);
        line.resize(16, ' ');
        t += line + std::string(c.summary) + "\n";
    }
    t +=
        "\n"
        "An argument \"--\" ends the options: what follows is taken as it is, so that\n"
        "a name or text that begins with \"-\" can be given.\n";
    // Only hands the text to the output buffer; run calls flush() after this, so that a write
    // error can still change the exit status.
    put(t);
}

// Prints the usage line, an empty line and the entry's help text. The help goes out exactly as the
// table has it, so its last line must bring its own newline.
void print_command_help(const command& c) {
    put("usage: " + usageline(c) + "\n\n");
    put(c.help);
}

// An argument that reads as an option: a dash followed by something that does
// not start a number, so that "-5" and "-.5" stay values.
bool optionlike(std::string_view a) {
    // The length test comes first because an empty argument has no a[0]. It also makes a lone "-"
    // an ordinary value. Two dashes alone do pass as an option here, which is why the parser in
    // run tests for "--" before it asks this function.
    if (a.size() < 2 || a[0] != '-') return false;
    char b = a[1];
    // Looks at the second character alone: "-j" and "--to" are options, "-5", "-.5" and even
    // "-5abc" are values. Whether a value really is a number is left to whoever reads it. For the
    // same reason an option in the table cannot begin with a digit or a dot after its dash, as it
    // would never be recognised.
    return !((b >= '0' && b <= '9') || b == '.');
}

// Both spellings are caught before a command's own options are parsed, so a table entry cannot use
// "-h" for something else.
bool is_help(std::string_view a) { return a == "--help" || a == "-h"; }

// Takes the command line apart in a fixed order: options before the command word, the word itself,
// a request for help, then the command's arguments. Each return gives exit_ok; every other outcome
// leaves by an exception, mostly a failure thrown by usage_error, failed or the handler. The
// command line is checked as far as the table allows before the handler runs, so a wrong one is
// refused without touching the store.
int run(int argc, char** argv) {
    std::vector<std::string_view> av;
    // Leaves out the program's name, so av[k] is argv[k + 1]. The views copy nothing; argv lives
    // as long as the process, which lets args carry them into the handlers. With an argc of 0 or 1
    // the list stays empty and the run ends at "no command given".
    for (int k = 1; k < argc; ++k) av.emplace_back(argv[k]);

    std::size_t i = 0;
    bool have_experiment = false;
    // Reads the options that stand before the command word and stops at the first argument that
    // does not look like one, which is then taken as the word. Options after the word belong to
    // the command: no entry lists -e, so "zelk list -e a.db" is refused as an unknown option of
    // list.
    while (i < av.size() && optionlike(av[i])) {
        // Help wins at once, whatever follows it on the line, and no command word is needed. It is
        // only looked for where an option is expected: in "-e --help" the second word has already
        // been taken as the path.
        if (is_help(av[i])) {
            print_tool_help();
            flush();
            return exit_ok;
        }
        if (av[i] == "-e") {
            // Has to come before the test for an empty path, which reads av[i + 1]. The path is
            // taken as it stands, even when it begins with a dash, unlike the value of a command's
            // option further down.
            if (i + 1 >= av.size()) usage_error("-e needs the path of an experiment");
            // A second -e is an error and does not replace the first, so a command cannot run on a
            // different experiment from the one that the reader of a long command line noticed
            // first.
            if (have_experiment) usage_error("-e is given twice");
            if (av[i + 1].empty()) usage_error("-e needs the path of an experiment");
            // The call below passes argv[i + 2], the same argument as av[i + 1], because setenv
            // needs a string ending in a null byte and a string_view does not promise one. Its
            // last argument, 1, overwrites an inherited value, so -e takes precedence over the
            // environment. It must be done before the handler calls connect().
            have_experiment = true;
            // The store picks its file from here when it connects.
            if (setenv("ZELK_EXPERIMENT", argv[i + 2], 1) != 0) {
                failed("cannot set the experiment's path");
            }
            // Steps over both the option and its path. With "-e a.db list", i goes from 0 to 2 and
            // the loop then stops at "list".
            i += 2;
            continue;
        }
        // usage_error does not return, which also keeps the loop from meeting the same argument
        // again, as i has not moved. The argument can hold any bytes, so it goes through shown()
        // to keep the message on one line.
        usage_error("unknown option '" + shown(av[i]) + "'; zelk --help lists the options");
    }
    // Also reached by "zelk -e a.db" with nothing after it: an experiment alone asks for nothing.
    if (i >= av.size()) usage_error("no command given; zelk --help lists the commands");

    // Leaves i at the first argument after the word. For "zelk -e a.db list 'h*'" av holds four
    // entries, i is 2 here and 3 afterwards, and the command's own arguments are just 'h*'.
    std::string_view word = av[i++];
    // Tested ahead of the table, so an entry of this name would never run. Nothing after it gives
    // the tool's help, one known command that command's help, and anything else is a usage error:
    // two names, an unknown one, or "zelk help help", as the table has no such entry.
    if (word == "help") {
        if (i == av.size()) {
            print_tool_help();
        } else if (i + 1 == av.size() && find_command(av[i]) != nullptr) {
            print_command_help(*find_command(av[i]));
        } else {
            usage_error("usage: zelk help [COMMAND]");
        }
        // Flushes before the status is returned, so that help that could not be written ends as a
        // failure and not with 0.
        flush();
        return exit_ok;
    }
    const command* c = find_command(word);
    // The pointer is used without another test from here on, so this check has to stay ahead of
    // the parsing. It relies on usage_error not returning.
    if (c == nullptr) {
        usage_error("unknown command '" + shown(word) + "'; zelk --help lists the commands");
    }

    // The command's arguments alone, so that the indices below start at 0. These are still views
    // into argv.
    std::vector<std::string_view> rest(av.begin() + static_cast<std::ptrdiff_t>(i), av.end());
    // A separate pass ahead of the parsing, so that help is given even when the rest of the line
    // is wrong or incomplete: "zelk subtract --help" works without names or --to. It stops at
    // "--", after which "--help" is plain text; "zelk title NAME -- -h" sets the title "-h".
    // Option values get no exemption: "--name -h" prints the help as well.
    for (auto a : rest) {
        if (a == "--") break;
        if (is_help(a)) {
            print_command_help(*c);
            flush();
            return exit_ok;
        }
    }

    args a;
    // Becomes true at the first "--" and stays so; from then on each argument is positional,
    // whatever it begins with.
    bool ended = false;
    // Points into an element of a.opts, which moves when that vector grows. It must therefore be
    // cleared whenever an option is appended, and may only be set again from the new last element.
    // It is null whenever plain arguments are to count as positional.
    args::option* current = nullptr;  // a many-valued option taking values
    for (std::size_t k = 0; k < rest.size(); ++k) {
        std::string_view tok = rest[k];
        // The first "--" is dropped; a later one is kept as a positional argument. Clearing
        // current also ends a many-valued option: in "zelk plot -o a.svg --mark 100 200 -- hpge"
        // the marks are 100 and 200 and hpge is the spectrum. Without the "--" hpge would become a
        // third mark and the name would be missing.
        if (!ended && tok == "--") {
            ended = true;
            current = nullptr;
            continue;
        }
        // Negative numbers pass this by, so "zelk calibrate NAME linear keV -0.5 0.3" needs no
        // "--" to give -0.5 as a coefficient.
        if (!ended && optionlike(tok)) {
            const optspec* match = nullptr;
            for (const auto& o : c->options) {
                // Compares the whole argument with the whole name, so neither a shortened option
                // nor the form "--to=RESULT" is accepted; a value has to be an argument of its
                // own.
                if (o.name == tok) match = &o;
            }
            if (match == nullptr) {
                usage_error(std::string(c->name) + ": unknown option '" + shown(tok) +
                            "'; usage: " + usageline(*c));
            }
            // Holds for every arity. Several marks are written "--mark 10 20", not "--mark 10
            // --mark 20", so a.find() has just one entry to return and a handler need not decide
            // between two. The option is printed here without shown() because it has just matched
            // a name from the table.
            if (a.has(tok)) {
                usage_error(std::string(c->name) + ": " + std::string(tok) + " is given twice");
            }
            // The entry is added with no values yet, also for a flag. find() then returns an empty
            // list and not nullptr, which is how has() tells that a flag was given.
            a.opts.push_back({tok, {}});
            // An option ends the value list of the one before it. This also drops a pointer that
            // the append above may have left dangling.
            current = nullptr;
            if (match->arity == 1) {
                // Exactly the next argument, unless that is an option itself.
                if (k + 1 >= rest.size() || rest[k + 1] == "--" || optionlike(rest[k + 1])) {
                    usage_error(std::string(c->name) + ": " + std::string(tok) + " needs a value");
                }
                // Taking the value with ++k keeps the loop from reading it again as a positional
                // argument. Past this point the option holds exactly one value, which is why
                // cmd_sum and cmd_subtract can use (*to)[0] without looking at the size. The value
                // may be empty or a negative number; judging it is the handler's part.
                a.opts.back().values.push_back(rest[++k]);
            } else if (match->arity == many) {
                // Set after the append, so it points to the element's final place until the next
                // option clears it. No minimum is enforced: "--energy" with nothing after it
                // leaves an empty list, which plot's help describes as a use of its own. A handler
                // that needs a certain number of values has to count them.
                current = &a.opts.back();
            }
            continue;
        }
        // A many-valued option takes each plain argument up to the next option or "--". In "zelk
        // peaks --limit 100 200 hpge" the name goes to --limit, no positional is left and the
        // count check below refuses the line; "zelk peaks hpge --limit 100 200" works. After a
        // one-value option plain arguments are positional again: "zelk sum a b --to c d" adds a, b
        // and d.
        if (current != nullptr) {
            current->values.push_back(tok);
        } else {
            a.pos.push_back(tok);
        }
    }
    // Counts positional arguments only, after options and their values have been taken out. This
    // is what entitles handlers to index a.pos up to minpos: "zelk sum a --to r" has 1 where 2 are
    // needed and ends here, so cmd_sum always finds its first spectrum. Lowering a minpos in the
    // table means looking at the handler's indexing too.
    if (a.pos.size() < c->minpos || a.pos.size() > c->maxpos) {
        usage_error("usage: " + usageline(*c));
    }
    // The handler gets its own entry so that its argument checks can name the command. It has no
    // result: returning means success, and a failure is thrown past this point, skipping the flush
    // below.
    c->run(*c, a);
    // Covers a handler that prints without flushing. By now a handler such as cmd_sum has already
    // called finish(), so a failure to write the output gives a non-zero status although the
    // experiment was changed.
    flush();
    return exit_ok;
}

}  // namespace

// The last stop for errors: each catch turns one kind of exception into a line on standard error
// and an exit status. startprocess() runs before the try, so nothing it might throw would be
// reported here.
int main(int argc, char** argv) {
    startprocess();
    try {
        return run(argc, argv);
    } catch (const failure& f) {
        // Pushes out what stdio still holds for standard output, so that on a shared terminal it
        // appears ahead of the error line. The result is not looked at because the status is taken
        // from the failure anyway.
        std::fflush(stdout);
        // The message is printed as it is, so code that throws a failure has to pass names and
        // other outside text through shown() when it builds the message, as run does. Going
        // through "%s" keeps a percent sign in a name from being read as a format.
        std::fprintf(stderr, "zelk: %s\n", f.message.c_str());
        // Whoever threw chose the status, which keeps a wrong command line (exit_usage) apart from
        // an operation that failed (exit_failed).
        return f.exitstatus;
    } catch (const std::bad_alloc&) {
        // Uses a fixed text and builds no string, since another allocation could fail just as the
        // first did. This handler must stay ahead of the one for std::exception, the base class of
        // std::bad_alloc, or it would never be chosen.
        std::fprintf(stderr, "zelk: out of memory\n");
        return exit_failed;
    } catch (const std::exception& e) {
        // The text comes from a library and may quote a path or other raw bytes, so shown() is
        // applied here, where a failure's message has had it done piece by piece.
        std::fprintf(stderr, "zelk: %s\n", shown(e.what()).c_str());
        return exit_failed;
    }
}
