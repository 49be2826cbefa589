/*
 * Checks the SDDL parser on valid and malformed strings. Each accepted string must print its
 * owner, group and DACL back unchanged and report the expected control bits, and each rejected one
 * must give kErrorInvalidParameter.
 */
#include "platform/fileextras.h"

#include <gtest/gtest.h>

namespace morwend::platform {
namespace {

TEST(Sddl, ParsesAndPrintsTheParts) {
  struct Case {
    std::string in;
    bool ok;
    std::string back;  // owner, group and DACL printed again
    uint16_t control;
  };
  // The third case's SACL parses but is left out of back, because the print mask below leaves the
  // SACL out; "G:SY" has no DACL and so no control bits.
  const Case cases[] = {
      {"O:BAG:SYD:PAI(A;;FA;;;SY)(A;;0x1200a9;;;BU)", true, "O:BAG:SYD:PAI(A;;FA;;;SY)(A;;0x1200a9;;;BU)",
       kSeDaclPresent | kSeDaclProtected | kSeDaclAutoInherited},
      {"O:DAG:DAD:(A;;FA;;;WD)", true, "O:DAG:DAD:(A;;FA;;;WD)", kSeDaclPresent},
      {"D:AI(A;OICIID;FA;;;S-1-5-21-1-2-3-500)S:(AU;SA;FA;;;WD)", true, "D:AI(A;OICIID;FA;;;S-1-5-21-1-2-3-500)",
       kSeDaclPresent | kSeDaclAutoInherited},
      {"G:SY", true, "G:SY", 0},
      {"", false, "", 0},
      {"X:BA", false, "", 0},
      {"O:", false, "", 0},
      {"O:BAO:SY", false, "", 0},
      {"D:P(A;;FA;;;SY", false, "", 0},
      {"D:P(A;;(FA);;;SY)", false, "", 0},
      {"D:Px(A;;FA;;;SY)", false, "", 0},
  };
  for (const Case& c : cases) {
    SecurityDescriptor sd;
    uint32_t code = ConvertStringSecurityDescriptorToSecurityDescriptor(c.in, sd);
    EXPECT_EQ(code == kErrorSuccess, c.ok) << c.in;
    if (!c.ok) {
      EXPECT_EQ(code, kErrorInvalidParameter);
      continue;
    }
    EXPECT_EQ(ConvertSecurityDescriptorToStringSecurityDescriptor(
                  sd, kOwnerSecurityInformation | kGroupSecurityInformation | kDaclSecurityInformation),
              c.back);
    uint16_t control = 0;
    EXPECT_EQ(GetSecurityDescriptorControl(sd, control), kErrorSuccess);
    EXPECT_EQ(control, c.control) << c.in;
  }
}

}  // namespace
}  // namespace morwend::platform
