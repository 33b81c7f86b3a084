/*
 * Exits with 0 if a parsed item's identifier and an MD5 digest match, otherwise 1.
 */
#include <tovi/ToviConfigItem.h>
#include <tovi/ToviUtil.h>

int main() {
    ToviConfigItem item(R"({"id":"r","version":1,"md5":"m","downloadUrl":"http://h/r.zip"})");
    return item.identifier() == "r_1" && ToviUtil::md5String("") == "d41d8cd98f00b204e9800998ecf8427e" ? 0 : 1;
}
