// The statistical test driver: its menus and output files, the templates it generates, the four
// tests it adds against the published NIST SP 800-22 results on e, and its reference SHA-1
// generator against the standard's results for that generator.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include "expansions.h"
#include "platform/paths.h"
#include "randomness/driver_internal.h"
#include "randomness/merq_stat_driver.h"
#include "testsupport/temp_dir.h"

namespace {

using namespace merq::rnd;

// Feeds the driver's menus from a script for the life of the object.
class Script {
 public:
  explicit Script(const std::string& text) : text_(text) {
    f_ = fmemopen(text_.data(), text_.size(), "r");
    setDriverInput(f_);
  }
  ~Script() {
    setDriverInput(nullptr);
    if (f_ != nullptr) std::fclose(f_);
  }

 private:
  std::string text_;
  FILE* f_;
};

void setParameters(int n, int streams) {
  MERQ_TestParameters* p = MERQ_CM_TestParameters();
  p->n = n;
  p->blockFrequencyBlockLength = 128;
  p->nonOverlappingTemplateBlockLength = 9;
  p->overlappingTemplateBlockLength = 9;
  p->serialBlockLength = 16;
  p->linearComplexitySequenceLength = 500;
  p->approximateEntropyBlockLength = 10;
  p->numOfBitStreams = streams;
}

// Marks rows 1 .. 19 so a test that stores nothing shows as untouched.
void poisonRows() {
  for (int r = 1; r <= kDriverTests; ++r) {
    pValueStored[r] = false;
    for (int k = 0; k < kPValueCols; ++k) pValue[r][k] = -1.0;
  }
}

// Runs the whole driver the way a host does, all tests chosen, with the given menu answers
// after the generator menu.
int runDriver(const std::string& generatorAnswers, const std::string& afterStreams = "") {
  Script s(generatorAnswers + "1\n0\n1\n" + afterStreams);
  char* streamFile = nullptr;
  int option = generatorOptions(&streamFile);
  if (option < 0) return -1;
  int rv = chooseTests();
  rv = rv == 0 ? fixParameters() : rv;
  rv = rv == 0 ? openOutputStreams(option) : rv;
  rv = rv == 0 ? invokeTestSuite(option, streamFile) : rv;
  std::free(streamFile);
  return rv;
}

// ---- Templates ------------------------------------------------------------------------------

TEST(Templates, GeneratedCountsMatchTheTableAndTheFirstForNineIsTheNistOne) {
  const int expected[] = {0, 0, 2, 4, 6, 12, 20, 40, 74, 148, 284};
  for (int m = 2; m <= 10; ++m) {
    EXPECT_EQ(templateCount(m), expected[m]) << m;
    EXPECT_EQ(static_cast<int>(aperiodicTemplates(m).size()), expected[m]) << m;
  }
  // The table goes on to m = 21 and the generator agrees all the way.
  for (int m = 11; m <= 21; ++m) EXPECT_EQ(static_cast<int>(aperiodicTemplates(m).size()), templateCount(m)) << m;
  EXPECT_EQ(templateCount(22), 0);
  EXPECT_EQ(aperiodicTemplates(9).front(), 1u);  // 000000001
  // m = 3: 001, 011, 100, 110 (010 and 101 overlap themselves after two bits).
  EXPECT_EQ(aperiodicTemplates(3), (std::vector<uint32_t>{1, 3, 4, 6}));
}

TEST(Templates, FileHoldsTwoCharactersPerBitAndIsWrittenOnce) {
  const std::string path = templateFile(4);
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path, mvs::platform::dataRoot() + "/templates/template4");
  EXPECT_EQ(mvs::test::readFile(path), "0 0 0 1\n0 0 1 1\n0 1 1 1\n1 0 0 0\n1 1 0 0\n1 1 1 0\n");
  // A file already there is read as it is, not rewritten.
  ASSERT_TRUE(mvs::test::writeFile(path, "1 1 1 0\n"));
  EXPECT_EQ(templateFile(4), path);
  EXPECT_EQ(mvs::test::readFile(path), "1 1 1 0\n");
  std::remove(path.c_str());
  EXPECT_TRUE(templateFile(1).empty());  // no templates of length 1 in the table
}

// A program stopped while it writes a template file leaves nothing half-written behind: the next
// one finds the whole file made again and nothing beside it. The writer is killed the moment its
// file appears in the folder.
TEST(Templates, AWriterKilledMidFileLeavesNothingBeside) {
  const std::string dir = mvs::platform::dataRoot() + "/templates";
  ASSERT_TRUE(mvs::platform::makeDirs(dir));
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_CREATE), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    templateFile(21);  // some megabytes
    ::_exit(0);
  }
  alignas(inotify_event) char events[4096];
  EXPECT_GT(::read(watch, events, sizeof events), 0);
  ::kill(writer, SIGKILL);
  ASSERT_EQ(::waitpid(writer, nullptr, 0), writer);
  ::close(watch);

  const std::string path = templateFile(21);
  ASSERT_EQ(path, dir + "/template21");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, std::vector<std::string>{"template21"});
  const std::string whole = mvs::test::readFile(path);
  EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), templateCount(21));
  std::remove(path.c_str());
}

// ---- Published results on e -----------------------------------------------------------------

class DriverOnE : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new mvs::test::TempDir("driver-e");
    std::vector<unsigned char> e = mvs::test::expansion(mvs::test::Constant::E, 1000000);
    std::string bytes(e.begin(), e.end());
    ASSERT_TRUE(mvs::test::writeFile(dir_->file("data.e"), bytes));
    std::string ascii;
    for (unsigned char b : e)
      for (int j = 7; j >= 0; --j) ascii += ((b >> j) & 1) ? '1' : '0';
    ASSERT_TRUE(mvs::test::writeFile(dir_->file("data.e.txt"), ascii));
  }
  static void TearDownTestSuite() { delete dir_; }

  static void expectPublished() {
    EXPECT_NEAR(pValue[1][0], 0.953749, 1e-6);
    EXPECT_NEAR(pValue[2][0], 0.211072, 1e-6);  // M = 128
    EXPECT_NEAR(pValue[11][0], 0.669887, 2e-6);
    EXPECT_NEAR(pValue[11][1], 0.724266, 2e-6);
    EXPECT_NEAR(pValue[5][0], 0.561917, 1e-6);
    EXPECT_NEAR(pValue[7][0], 0.718945, 1e-6);
    EXPECT_NEAR(pValue[10][0], 0.306156, 1e-6);
    EXPECT_NEAR(pValue[15][0], 0.847187, 1e-6);
    EXPECT_NEAR(pValue[14][0], 0.282568, 1e-6);
    EXPECT_NEAR(pValue[13][0], 0.826335, 1e-6);
    // The four tests the driver adds: template 000000001, m = 9, x = +1 and x = -1.
    EXPECT_NEAR(pValue[16][0], 0.078790, 1e-6);
    EXPECT_NEAR(pValue[17][0], 0.110434, 1e-6);
    EXPECT_NEAR(pValue[18][4], 0.786868, 1e-6);
    EXPECT_NEAR(pValue[19][8], 0.826009, 1e-6);
    for (int r : {16, 17, 18, 19}) EXPECT_TRUE(pValueStored[r]) << r;
    // m = 9 has 148 templates, every one used.
    EXPECT_GE(pValue[16][147], 0.0);
  }

  static mvs::test::TempDir* dir_;
};
mvs::test::TempDir* DriverOnE::dir_ = nullptr;

TEST_F(DriverOnE, BinaryFileReproducesThePublishedValues) {
  setParameters(1000000, 1);
  poisonRows();
  ASSERT_EQ(runDriver("0\n" + dir_->file("data.e") + "\n", "1\n"), 0);
  expectPublished();
  const std::string freq = mvs::test::readFile(experimentsDir(0) + "/freq.txt");
  EXPECT_NE(freq.find("\t\tFILE = " + dir_->file("data.e") + "\t\tALPHA = 0.0100\n"), std::string::npos);
  EXPECT_NE(freq.find("\t\tBITSREAD = 1000000 0s = "), std::string::npos);
  EXPECT_EQ(freq.substr(0, 82), std::string(80, '_') + "\n\n");
}

TEST_F(DriverOnE, AsciiFileReproducesThePublishedValues) {
  setParameters(1000000, 1);
  poisonRows();
  ASSERT_EQ(runDriver("0\n" + dir_->file("data.e.txt") + "\n", "0\n"), 0);
  expectPublished();
}

TEST_F(DriverOnE, ExcursionsNeedFiveHundredCycles) {
  // The first 100,000 bits of e hold too few cycles: the excursion test stores nothing and the
  // variant stores eighteen zeros.
  setParameters(100000, 1);
  poisonRows();
  ASSERT_EQ(runDriver("0\n" + dir_->file("data.e") + "\n", "1\n"), 0);
  EXPECT_FALSE(pValueStored[18]);
  EXPECT_EQ(pValue[18][0], -1.0);
  for (int k = 0; k < 18; ++k) EXPECT_EQ(pValue[19][k], 0.0) << k;
  EXPECT_EQ(pValue[19][18], -1.0);
}

// ---- Menus, files and refusals --------------------------------------------------------------

TEST(DriverMenus, GeneratorChoiceRepeatsBelowZeroAndAcceptsTenWithAnError) {
  char* name = nullptr;
  {
    Script s("-1\n3\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(generatorOptions(&name), 3);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("           G E N E R A T O R    S E L E C T I O N \n"), std::string::npos);
    EXPECT_NE(out.find("Error:  Out of range - Try again!\n"), std::string::npos);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "Quadratic-Congruential-2");
    std::free(name);
  }
  {
    Script s("10\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(generatorOptions(&name), 10);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Error:  Out of range - Try again!\n"), std::string::npos);
    std::free(name);
    setParameters(1000, 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(invokeTestSuite(10, ""), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error in invokeTestSuite!\n"), std::string::npos);
    EXPECT_NE(out.find("     Statistical Testing Complete!!!!!!!!!!!!\n\n"), std::string::npos);
  }
}

TEST(DriverMenus, ErrorsThatWouldEndTheProcessReturnInstead) {
  char* name = nullptr;
  {
    Script s("0\n/no/such/file\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(generatorOptions(&name), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("File Error:  file /no/such/file could not be opened.\n"),
              std::string::npos);
  }
  {
    Script s("");  // input ends
    EXPECT_EQ(generatorOptions(&name), -1);
    EXPECT_EQ(chooseTests(), -1);
  }
  setParameters(1000, 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(fileBasedBitStreams("/no/such/file"), -1);  // no format answer either
  testing::internal::GetCapturedStdout();
  {
    Script s("1\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(fileBasedBitStreams("/no/such/file"), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "ERROR IN FUNCTION fileBasedBitStreams:  file /no/such/file could not be opened.\n"),
              std::string::npos);
  }
  // No bits, or no streams, are refused before anything is read or allocated.
  setParameters(0, 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(invokeTestSuite(1, "Linear-Congruential"), -1);
  setParameters(1000, 0);
  EXPECT_EQ(invokeTestSuite(1, "Linear-Congruential"), -1);
  testing::internal::GetCapturedStdout();
}

TEST(DriverMenus, ChoosingAllOffersOnlyTheLengthsOfTestsOneToFifteen) {
  setParameters(1000, 1);
  Script s("1\n1\n77\n0\n");
  testing::internal::CaptureStdout();
  ASSERT_EQ(chooseTests(), 0);
  ASSERT_EQ(fixParameters(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("    [1] Block Frequency Test - block length(M):         128\n"), std::string::npos);
  EXPECT_NE(out.find("    [2] Approximate Entropy Test - block length(m):     10\n"), std::string::npos);
  EXPECT_NE(out.find("    [3] Serial Test - block length(m):                  16\n"), std::string::npos);
  EXPECT_NE(out.find("    [4] Linear Complexity Test - block length(M):       500\n"), std::string::npos);
  EXPECT_EQ(out.find("Template Test"), std::string::npos);
  EXPECT_NE(out.find("   Enter Block Frequency Test block length: "), std::string::npos);
  EXPECT_EQ(MERQ_CM_TestParameters()->blockFrequencyBlockLength, 77);
  for (int i = 1; i <= 15; ++i) EXPECT_EQ(testVector[i], 1) << i;
  for (int i = 16; i <= 19; ++i) EXPECT_EQ(testVector[i], 0) << i;
}

TEST(DriverMenus, SingleTestsAreReadDigitByDigit) {
  Script s("0\n000010000000001\n");
  testing::internal::CaptureStdout();
  ASSERT_EQ(chooseTests(), 0);
  ASSERT_EQ(fixParameters(), 0);  // Runs and FFT have no lengths to offer
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("      123456789111111\n               012345\n"), std::string::npos);
  EXPECT_EQ(out.find("P a r a m e t e r"), std::string::npos);
  for (int i = 1; i <= 15; ++i) EXPECT_EQ(testVector[i], (i == 5 || i == 15) ? 1 : 0) << i;
}

TEST(DriverFiles, OutputFilesSitUnderTheDataRootPerTestName) {
  setParameters(1000, 1);
  Script s("0\n000010000000000\n3\n");
  testing::internal::CaptureStdout();
  ASSERT_EQ(chooseTests(), 0);
  ASSERT_EQ(openOutputStreams(1), 0);
  EXPECT_EQ(MERQ_CM_TestParameters()->numOfBitStreams, 3);
  poisonRows();
  ASSERT_EQ(invokeTestSuite(1, "Linear-Congruential"), 0);
  testing::internal::GetCapturedStdout();
  const std::string dir = mvs::platform::dataRoot() + "/experiments/LCG";
  EXPECT_EQ(::access((dir + "/5-Runs/stats.txt").c_str(), F_OK), 0);
  EXPECT_EQ(::access((dir + "/5-Runs/results.txt").c_str(), F_OK), 0);
  EXPECT_EQ(::access((dir + "/finalAnalysisReport.txt").c_str(), F_OK), 0);
  EXPECT_NE(::access((dir + "/1-Frequency").c_str(), F_OK), 0);
  // One frequency line per stream; only the chosen test stored a value.
  const std::string freq = mvs::test::readFile(dir + "/freq.txt");
  size_t lines = 0;
  for (size_t at = freq.find("BITSREAD = 1000 "); at != std::string::npos; at = freq.find("BITSREAD = 1000 ", at + 1))
    ++lines;
  EXPECT_EQ(lines, 3u);
  EXPECT_TRUE(pValueStored[5]);
  EXPECT_FALSE(pValueStored[1]);
}

TEST(DriverFiles, NoBitstreamsAreRefused) {
  Script s("0\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(openOutputStreams(2), -1);
  testing::internal::GetCapturedStdout();
}

TEST(DriverFiles, BinaryInputDropsTheRestOfTheLastGroupAndStopsShort) {
  mvs::test::TempDir dir("driver-bin");
  ASSERT_TRUE(mvs::test::writeFile(dir.file("eight"), std::string("\xFF\x00\xFF\x00\x80\x00\x00\x00", 8)));
  ASSERT_TRUE(mvs::test::writeFile(dir.file("seven"), std::string("\xFF\x00\xFF\x00\x80\x00\x00", 7)));
  ASSERT_TRUE(mvs::test::writeFile(dir.file("ascii"), "1 0 1 1\n0 7"));
  for (int i = 0; i <= kDriverTests; ++i) testVector[i] = 0;
  setParameters(33, 1);
  {
    Script s("1\n1\n");
    testing::internal::CaptureStdout();
    ASSERT_EQ(openOutputStreams(0), 0);
    EXPECT_EQ(fileBasedBitStreams(dir.file("eight").c_str()), 0);
    testing::internal::GetCapturedStdout();
    closeOutputStreams();
    // 33 bits: 16 ones from the first group, then the leading 1 of the second.
    EXPECT_NE(mvs::test::readFile(experimentsDir(0) + "/freq.txt").find("BITSREAD = 33 0s = 16 1s = 17\n"),
              std::string::npos);
  }
  setParameters(57, 1);
  {
    Script s("1\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(fileBasedBitStreams(dir.file("seven").c_str()), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("READ ERROR:  Insufficient data in file.\n"),
              std::string::npos);
  }
  setParameters(7, 1);
  {
    Script s("0\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(fileBasedBitStreams(dir.file("ascii").c_str()), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR:  Insufficient data in file " + dir.file("ascii") +
                                                          ".  6 bits were read.\n"),
              std::string::npos);
  }
}

}  // namespace
