// The display operations on the real panels without widgets: the status
// LED, the connect button's label and the progress bar.

#include "app_fixture.h"

#include "display/display.h"
#include "state/controls.h"

#include "userint.h"

namespace {

using DisplayOperations = AppFixture;

TEST_F(DisplayOperations, StatusButtonAndBarFollowTheirOperations)
{
    prepare();
    statusSet(VAL_YELLOW, "Reading...");
    EXPECT_EQ(label(TABPAGE_STATUS_LED), "Reading...");
    EXPECT_EQ(onColour(TABPAGE_STATUS_LED), 0xFFFF00);
    EXPECT_EQ(intValue(TABPAGE_STATUS_LED), 1);
    statusLabel("Uploading");
    EXPECT_EQ(onColour(TABPAGE_STATUS_LED), 0xFFFF00) << "the label alone keeps the colour";
    EXPECT_EQ(intValue(TABPAGE_STATUS_LED), 1);
    statusLed(0);
    EXPECT_EQ(intValue(TABPAGE_STATUS_LED), 0);
    connectButtonLabel("Stop Connecting");
    EXPECT_EQ(label(TABPAGE_CONNECT), "Stop Connecting");
    progressSet(100.0);
    EXPECT_EQ(doubleValue(TABPAGE_PROGRESS), 100.0);
    progressSet(100.5);
    progressSet(-1.0);
    EXPECT_EQ(doubleValue(TABPAGE_PROGRESS), 100.0);
}

}  // namespace
