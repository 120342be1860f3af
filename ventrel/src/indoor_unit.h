// Which indoor unit speaks for the home's air conditioning: among the air conditioners of the
// Redis store (app.conf mid_type.aircon) the master units (MasSub 1), and of those the first
// one of the heating/cooling majority (a tie goes to cooling).
#pragma once

#include <map>
#include <string>
#include <vector>

// Empty, or {"hostIndoorUnitMac": mac, "hostStatus": "heating" | "cooling"}.
std::map<std::string, std::string> getHostIndoorInfo();
// The master units of airConList in its order: their MasSub and MasIDUMod (as far as the status
// has them) and "mac".
std::vector<std::map<std::string, std::string>> hostIndoorAirConCheck(const std::vector<std::string> &airConList);
// The device's current values of the properties in keyVec ("opt" names paired with "p" values of
// its status record); empty when the status cannot be read.
std::map<std::string, std::string> getStatus(const std::string &mac, const std::vector<std::string> &keyVec);
