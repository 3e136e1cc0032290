#include "integration/desktop.hpp"

TEST(Startup, OpensMainWindowAndStopsCleanlyOnSigterm) {
  ASSERT_TRUE(vxtest::has_display()) << "integration tests need a display: run tools/test";
  vxtest::Process app({VEXAMORA_BINARY});
  ASSERT_GT(app.pid(), 0);

  EXPECT_TRUE(vxtest::wait_until([] { return !vxtest::visible_windows_named("Vexamora").empty(); }))
      << "no visible window titled Vexamora";

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0);
}
