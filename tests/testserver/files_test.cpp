// Files, folders, the trash and the revision of the test service, as a client sees them.
#include "testserver/digest.h"
#include "testserver/support/service_fixture.h"

namespace vesperon::testserver::testing {
namespace {

using json = nlohmann::json;

using FilesTest = ServiceTest;

// Takes the id of the node that a reply returns.
std::string id_of(const ApiReply& reply) { return reply.json()["node"]["id"]; }

TEST_F(FilesTest, ANewFileWhoseNameIsTakenGets409AndChangesNothing) {
  const auto folder = post(json{{"action", "mkdir"}, {"name", "Docs"}, {"parentId", ""}});
  ASSERT_EQ(folder.status, 200);
  const std::string docs = id_of(folder);
  ASSERT_EQ(upload_new(docs, "a.txt", "first").status, 200);

  // Two collisions are tried: the same file name inside Docs, and a top-level file named like the
  // existing folder.
  for (const auto& [parent, name] : {std::pair{docs, std::string("a.txt")}, std::pair{std::string(), std::string("Docs")}}) {
    const auto again = upload_new(parent, name, "second");
    EXPECT_EQ(again.status, 409) << name;
    EXPECT_FALSE(again.error().empty());
  }
  // The same name elsewhere is free, and names differ by letter case.
  EXPECT_EQ(upload_new("", "a.txt", "top").status, 200);
  EXPECT_EQ(upload_new(docs, "A.txt", "other case").status, 200);
  // The four nodes are Docs, Docs/a.txt, the top-level a.txt and Docs/A.txt.
  EXPECT_EQ(tree()["nodes"].size(), 4u);
}

TEST_F(FilesTest, MakingAnExistingFolderAnswersThatFolderButAFileNameIsTaken) {
  const auto first = post(json{{"action", "mkdir"}, {"name", "Docs"}, {"parentId", ""}});
  const auto second = post(json{{"action", "mkdir"}, {"name", "Docs"}, {"parentId", ""}});
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(second.status, 200);
  // Making a folder that already exists is not an error and returns the same folder.
  EXPECT_EQ(id_of(first), id_of(second));

  ASSERT_EQ(upload_new("", "notes", "x").status, 200);
  // A file already holding the name makes mkdir refuse with 409.
  EXPECT_EQ(post(json{{"action", "mkdir"}, {"name", "notes"}, {"parentId", ""}}).status, 409);
}

TEST_F(FilesTest, RenameOntoATakenNameGets409) {
  const auto a = id_of(upload_new("", "a.txt", "a"));
  ASSERT_EQ(upload_new("", "b.txt", "b").status, 200);
  const auto reply = post(json{{"action", "rename"}, {"id", a}, {"name", "b.txt"}, {"parentId", ""}});
  EXPECT_EQ(reply.status, 409);
  // After the refused rename a.txt still exists under its old name.
  EXPECT_TRUE(tree_node("a.txt"));
}

TEST_F(FilesTest, BadNamesAndParentsAreRefused) {
  const auto file = id_of(upload_new("", "f.txt", "x"));
  struct Case {
    std::string name, parent;
    int status;
  } cases[] = {
      {"", "", 400}, {".", "", 400}, {"..", "", 400}, {"a/b", "", 400}, {"x", "no-such-folder", 404}, {"x", file, 404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(post(json{{"action", "mkdir"}, {"name", c.name}, {"parentId", c.parent}}).status, c.status) << c.name;
    // Uploads must apply the same name and parent checks as mkdir.
    EXPECT_EQ(upload_new(c.parent, c.name, "x").status, c.status) << c.name;
  }
}

TEST_F(FilesTest, MovingAFolderIntoItsOwnSubfolderIsRefused) {
  const auto outer = id_of(post(json{{"action", "mkdir"}, {"name", "Outer"}, {"parentId", ""}}));
  const auto inner = id_of(post(json{{"action", "mkdir"}, {"name", "Inner"}, {"parentId", outer}}));
  EXPECT_EQ(post(json{{"action", "rename"}, {"id", outer}, {"name", "Outer"}, {"parentId", inner}}).status, 400);
  // A folder can be moved neither under its own subfolder nor under itself.
  EXPECT_EQ(post(json{{"action", "rename"}, {"id", outer}, {"name", "Outer"}, {"parentId", outer}}).status, 400);
}

TEST_F(FilesTest, ReadOnlyItemsAreNeitherDeletedRenamedNorReplaced) {
  const auto file = id_of(upload_new("", "locked.txt", "locked"));
  const auto folder = id_of(post(json{{"action", "mkdir"}, {"name", "Shared"}, {"parentId", ""}}));
  const auto inside = id_of(upload_new(folder, "inner.txt", "inner"));
  control("mark", json{{"id", file}, {"writable", false}});
  control("mark", json{{"id", inside}, {"writable", false}});
  // The revision is noted so it can show that none of the refused writes counted as a change.
  const auto revision = service_->revision();

  const ApiReply replies[] = {
      post(json{{"action", "delete"}, {"id", file}}),
      post(json{{"action", "rename"}, {"id", file}, {"name", "other.txt"}, {"parentId", ""}}),
      form({{"action", "replace", ""}, {"id", file, ""}, {"file", "new", "locked.txt"}}),
      post(json{{"action", "delete"}, {"id", folder}}),  // holds a read-only file
  };
  for (const auto& reply : replies) {
    EXPECT_EQ(reply.status, 403) << reply.body;
    // Each refusal's error text must contain "read only".
    EXPECT_NE(reply.error().find("read only"), std::string::npos) << reply.body;
  }
  EXPECT_EQ(service_->revision(), revision);
  EXPECT_EQ(tree_node("locked.txt").value()["sha256"], sha256_hex("locked"));

  // A folder that is not writable takes no new items.
  control("mark", json{{"id", folder}, {"writable", false}});
  const auto into = upload_new(folder, "new.txt", "x");
  EXPECT_EQ(into.status, 403);
  EXPECT_NE(into.error().find("read only"), std::string::npos);
}

TEST_F(FilesTest, EveryChangeMovesTheRevisionAndReadsDoNot) {
  const auto file = id_of(upload_new("", "a.txt", "a"));
  const auto folder = id_of(post(json{{"action", "mkdir"}, {"name", "F"}, {"parentId", ""}}));
  auto revision = tree()["revision"].get<std::string>();
  ASSERT_FALSE(revision.empty());

  // The changes run in this order and each builds on the last. The rename moves a.txt into F, and
  // the later delete and restore act on that same file. The two control changes have no API reply
  // of their own, so they return a 200 reply for the loop's status check.
  const std::function<ApiReply()> changes[] = {
      [&] { return upload_new("", "b.txt", "b"); },
      [&] { return form({{"action", "replace", ""}, {"id", file, ""}, {"file", "a2", "a.txt"}}); },
      [&] { return post(json{{"action", "rename"}, {"id", file}, {"name", "a.txt"}, {"parentId", folder}}); },
      [&] { return post(json{{"action", "mkdir"}, {"name", "G"}, {"parentId", ""}}); },
      [&] { return post(json{{"action", "delete"}, {"id", file}}); },
      [&] { return post(json{{"action", "restore"}, {"id", file}}); },
      [&] {
        control("notice", json{{"folderId", folder}, {"name", "a.txt"}, {"actor", "Ana"}});
        return ApiReply{true, 200, "", {}};
      },
      [&] {
        control("file", json{{"path", "F/c.txt"}, {"content", "c"}});
        return ApiReply{true, 200, "", {}};
      },
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    ASSERT_EQ(changes[i]().status, 200) << "change " << i;
    // After each change, ping and the tree listing must both report the same new revision.
    const auto now = get({{"action", "ping"}}).json()["revision"].get<std::string>();
    EXPECT_NE(now, revision) << "change " << i;
    EXPECT_EQ(tree()["revision"], now);
    revision = now;
  }
  get({{"action", "trash"}});
  get({{"action", "download"}, {"id", file}});
  // Listing the trash and downloading a file are reads and leave the revision as it was.
  EXPECT_EQ(get({{"action", "ping"}}).json()["revision"], revision);
}

TEST_F(FilesTest, DeletedFolderGoesToTheTrashWholeAndComesBack) {
  const auto folder = id_of(post(json{{"action", "mkdir"}, {"name", "Photos"}, {"parentId", ""}}));
  const auto inner = id_of(upload_new(folder, "p.jpg", "jpeg bytes"));
  ASSERT_EQ(post(json{{"action", "delete"}, {"id", folder}}).status, 200);
  EXPECT_TRUE(tree()["nodes"].empty());

  const auto items = get({{"action", "trash"}}).json()["items"];
  // Only the deleted folder is listed in the trash, yet restoring it brings back its contents with
  // their old ids and parent.
  ASSERT_EQ(items.size(), 1u) << "only the deleted folder is listed, not what it held";
  EXPECT_EQ(items[0]["id"], folder);
  EXPECT_EQ(items[0]["name"], "Photos");
  EXPECT_EQ(items[0]["kind"], "folder");
  EXPECT_GT(items[0]["trashedAt"].get<std::int64_t>(), 0);

  ASSERT_EQ(post(json{{"action", "restore"}, {"id", folder}}).status, 200);
  const auto restored = tree_node("p.jpg");
  ASSERT_TRUE(restored);
  EXPECT_EQ((*restored)["id"], inner);
  EXPECT_EQ((*restored)["parentId"], folder);
  EXPECT_TRUE(get({{"action", "trash"}}).json()["items"].empty());
  // A second restore of the same folder gets 404 because it is no longer in the trash.
  EXPECT_EQ(post(json{{"action", "restore"}, {"id", folder}}).status, 404) << "no longer in the trash";
}

TEST_F(FilesTest, RestoreFindsAFreeNameAndAPlaceThatStillExists) {
  const auto folder = id_of(post(json{{"action", "mkdir"}, {"name", "Box"}, {"parentId", ""}}));
  const auto file = id_of(upload_new(folder, "r.txt", "old"));
  ASSERT_EQ(post(json{{"action", "delete"}, {"id", file}}).status, 200);
  ASSERT_EQ(upload_new(folder, "r.txt", "new").status, 200);
  ASSERT_EQ(post(json{{"action", "restore"}, {"id", file}}).status, 200);
  // r.txt was taken by a new upload while the old file sat in the trash, so the restore gives it
  // the next free name, "r (2).txt", and keeps its id.
  EXPECT_EQ(tree_node("r (2).txt").value()["id"], file);

  ASSERT_EQ(post(json{{"action", "delete"}, {"id", file}}).status, 200);
  // Purging the folder removes it outright, not into the trash, so the file's old place is gone.
  control("delete", json{{"id", folder}, {"purge", true}});
  ASSERT_EQ(post(json{{"action", "restore"}, {"id", file}}).status, 200);
  // With its folder gone the file is restored at the top, with a null parentId, and keeps the name
  // "r (2).txt".
  EXPECT_TRUE(tree_node("r (2).txt").value()["parentId"].is_null()) << "back at the top once its folder is gone";
}

TEST_F(FilesTest, DownloadCarriesTheLowerCaseDigestOfItsBytes) {
  std::string content(300000, '\0');
  // Each byte is i*7 + i/13 cut to a char, so the content covers all byte values, zero included.
  // For example, i = 13 gives 91 + 1 = 92.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 13);
  const auto id = id_of(upload_new("", "blob.bin", content));
  const auto reply = get({{"action", "download"}, {"id", id}});
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, content);
  const auto header = reply.headers.find("x-content-sha256");
  ASSERT_NE(header, reply.headers.end());
  EXPECT_EQ(header->second, sha256_hex(content));
  // The header, the hex digest of the bytes and the listing's sha256 field must all agree.
  EXPECT_EQ(tree_node("blob.bin").value()["sha256"], header->second);

  const auto folder = id_of(post(json{{"action", "mkdir"}, {"name", "D"}, {"parentId", ""}}));
  EXPECT_EQ(get({{"action", "download"}, {"id", folder}}).status, 400);
  // Downloading a folder gets 400, and an id that does not exist gets 404.
  EXPECT_EQ(get({{"action", "download"}, {"id", "nope"}}).status, 404);
}

TEST_F(FilesTest, ThumbnailsArePngForPreviewableFilesOnly) {
  const auto picture = id_of(upload_new("", "cat.jpg", "not really a jpeg"));
  const auto text = id_of(upload_new("", "notes.txt", "words"));
  EXPECT_EQ(tree_node("cat.jpg").value()["preview"], true);
  // The preview flag follows the name, since cat.jpg is flagged although its bytes are not a JPEG.
  EXPECT_EQ(tree_node("notes.txt").value()["preview"], false);

  const auto thumb = get({{"action", "thumb"}, {"id", picture}, {"make", "1"}});
  ASSERT_EQ(thumb.status, 200);
  EXPECT_EQ(thumb.headers.find("Content-Type")->second, "image/png");
  // The body starts with the eight-byte PNG signature.
  EXPECT_EQ(thumb.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(get({{"action", "thumb"}, {"id", text}, {"make", "1"}}).status, 404);

  control("mark", json{{"id", text}, {"preview", true}});
  // Marking the text file previewable is enough to make its thumbnail available.
  EXPECT_EQ(get({{"action", "thumb"}, {"id", text}, {"make", "1"}}).status, 200);
}

TEST_F(FilesTest, LinksCarryAnExpiryAndAMailErrorForAnUnreachableAddress) {
  const auto id = id_of(upload_new("", "share.txt", "s"));
  struct Case {
    const char* email;
    bool mail_error;
  } cases[] = {{"", false}, {"friend@example.com", false}, {"fail@example.com", true}};
  for (const auto& c : cases) {
    const auto reply = post(json{{"action", "link"}, {"email", c.email}, {"id", id}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto body = reply.json();
    // rfind with position 0 returns 0 only when the url starts with the service's origin followed
    // by "/s/".
    EXPECT_EQ(body["url"].get<std::string>().rfind(service_->origin() + "/s/", 0), 0u);
    EXPECT_GT(body["expiresAt"].get<std::int64_t>(), now_ms());
    EXPECT_EQ(body.contains("mailError"), c.mail_error) << c.email;
  }
  EXPECT_EQ(post(json{{"action", "link"}, {"email", ""}, {"id", "missing"}}).status, 404);

  // The link itself serves the file.
  const std::string url = post(json{{"action", "link"}, {"email", ""}, {"id", id}}).json()["url"];
  httplib::Client client("127.0.0.1", service_->port());
  // The origin is cut from the url so that the loopback client requests only the path.
  const auto opened = client.Get(url.substr(service_->origin().size()));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 200);
  EXPECT_EQ(opened->body, "s");
}

TEST_F(FilesTest, WorkGroupChangesAnswerSpaceGroupAndPasswordNote) {
  const auto folder = id_of(post(json{{"action", "mkdir"}, {"name", "Team"}, {"parentId", ""}}));
  // The folder is marked shared before the member is added with access to it.
  control("mark", json{{"id", folder}, {"shared", true}});
  auto member = json{{"action", "group"}, {"op", "add"},     {"id", ""},          {"name", "Ana"},
                     {"email", "ana@example.com"},          {"role", "Read only"}, {"accessMode", "pick"},
                     {"accessAll", false},                  {"folderIds", {folder}}, {"password", "long enough"}};
  const auto added = post(member);
  ASSERT_EQ(added.status, 200) << added.body;
  const auto body = added.json();
  EXPECT_FALSE(body["password_note"].get<std::string>().empty());
  EXPECT_TRUE(body["space"].contains("usedBytes"));
  const auto members = body["group"]["members"];
  // The group lists the owner first and the new member second.
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[1]["folderIds"], json::array({folder}));
  EXPECT_EQ(body["group"]["folders"][0]["id"], folder);

  EXPECT_EQ(post(member).status, 409) << "the same person twice";
  member["folderIds"] = json::array({"not-a-group-folder"});
  member["email"] = "bo@example.com";
  // The email is changed so that the duplicate check cannot answer first, which leaves the folder
  // outside the group as the reason for the 400.
  EXPECT_EQ(post(member).status, 400);

  const std::string owner = members[0]["id"];
  // The owner cannot be removed and gets 403.
  EXPECT_EQ(post(json{{"action", "group"}, {"op", "remove"}, {"id", owner}}).status, 403);
  const auto removed = post(json{{"action", "group"}, {"op", "remove"}, {"id", members[1]["id"]}});
  ASSERT_EQ(removed.status, 200);
  EXPECT_EQ(removed.json()["group"]["members"].size(), 1u);
  // Removing a member answers an empty password note.
  EXPECT_EQ(removed.json()["password_note"], "");
}

TEST_F(FilesTest, UpdateEndpointOffersThePublishedRelease) {
  httplib::Client client("127.0.0.1", service_->port());
  const auto first = client.Get("/api/desktop-update.php?t=1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_FALSE(json::parse(first->body)["version"].get<std::string>().empty());

  // Once a release is published through control, the update endpoint offers its version.
  control("release", json{{"version", "9.9.9"}, {"windowsUrl", service_->origin() + "/VESPERON-9.9.9.exe"}});
  const auto second = client.Get("/api/desktop-update.php?t=2");
  ASSERT_TRUE(second);
  EXPECT_EQ(json::parse(second->body)["version"], "9.9.9");
}

TEST_F(FilesTest, AccountsDoNotSeeEachOthersFiles) {
  control("account", json{{"email", "other@example.com"}, {"password", "other-password"}});
  // The file is created for the other account only.
  control("file", json{{"account", "other@example.com"}, {"path", "theirs.txt"}, {"content", "x"}});
  const auto other = post(json{{"action", "login"}, {"device", "PC"}, {"email", "other@example.com"},
                               {"password", "other-password"}},
                          "")
                         .json()["token"]
                         .get<std::string>();
  ASSERT_EQ(upload_new("", "mine.txt", "y").status, 200);
  EXPECT_FALSE(tree_node("theirs.txt"));
  const auto theirs = get({}, other).json()["nodes"];
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0]["name"], "theirs.txt");
  // Downloading the first account's file with the other account's token gets 404, not 403.
  EXPECT_EQ(get({{"action", "download"}, {"id", tree_node("mine.txt").value()["id"]}}, other).status, 404);
}

}  // namespace
}  // namespace vesperon::testserver::testing
