// Which scene scripts each room can run: a script is offered in a room whose devices carry the
// device models its scene need names (all of them with "term_logic" 1, any one otherwise); room
// "0" stands for the whole home and holds every device. updateMyDb writes the outcome into the
// enable flags of scene_tb.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

struct filterSceneStruct {
    // Room id to the scripts the room satisfies, in name order; rooms satisfying none are absent.
    std::map<std::string, std::vector<std::string>> satisfyScenes;
    // Every script of the scene folder in listing order (a name two files share, twice).
    std::vector<std::string> sceneNames;
};

// Reads Redis and the scene folder afresh. Raises when a script has no scene_need entry or a
// device's room id is no decimal integer.
filterSceneStruct filterScene();
// facsList: one room's [mac, mid] pairs; sceneNeed: a scene need text. A need that is not JSON
// or has no "term_logic" matches nothing.
bool isMatched(const std::vector<std::pair<std::string, std::string>> &facsList, const std::string &sceneNeed);
// enable 1 for the rows script_room of satisfyScene, 0 for every other row; rows already right are
// not written. Raises for an enable value that is no decimal integer.
void updateMyDb(const std::map<std::string, std::vector<std::string>> &satisfyScene, const std::string &mySql);
