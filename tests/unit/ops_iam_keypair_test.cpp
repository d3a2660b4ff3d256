#include <sys/stat.h>

#include "core/exit_request.h"
#include "deploy_test_ec2/iam/iam.h"
#include "deploy_test_ec2/keypair/keypair.h"
#include "ops_support.h"

using namespace quenfold_testlibs;
using namespace quenfold_testlibs::testing;

namespace {
class Iam : public OpsTest {
 protected:
  FakeAwsClient iam{"iam"};
  Args args;
};
class KeyPair : public OpsTest {
 protected:
  FakeAwsClient ec2;
  FakeAwsClient s3{"s3"};
  Args args;
};
}  // namespace

TEST_F(Iam, DocumentsAreSentOnOneLineInTheirOrder) {
  EXPECT_EQ(
      s3PolicyDocument(),
      R"({"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": ["s3:ListBucket"], )"
      R"("Resource": ["arn:aws:s3:::*"]}, {"Effect": "Allow", "Action": ["s3:GetObject"], "Resource": )"
      R"(["arn:aws:s3:::*"]}, {"Effect": "Allow", "Action": ["s3:PutObject"], "Resource": ["arn:aws:s3:::*"]}]})");
  EXPECT_EQ(ec2TrustDocument(),
            R"({"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Principal": {"Service": )"
            R"("ec2.amazonaws.com"}, "Action": "sts:AssumeRole"}]})");
}

TEST_F(Iam, FirstRunCreatesPolicyRoleAndProfile) {
  iam.on("CreatePolicy").reply({{"Policy", {{"Arn", "arn:aws:iam::1:policy/quenfold-test-ec2-policy"}}}});
  iam.on("CreateRole")
      .reply(
          {{"Role", {{"RoleName", "quenfold-test-ec2-role"}, {"Arn", "arn:aws:iam::1:role/quenfold-test-ec2-role"}}}});
  iam.on("AttachRolePolicy").reply(json::object());
  iam.on("CreateInstanceProfile")
      .reply({{"InstanceProfile",
               {{"InstanceProfileName", "quenfold-test-ec2-instance-profile"}, {"Roles", json::array()}}}});
  iam.on("AddRoleToInstanceProfile").reply(json::object());
  args.tag_resource = "Team,net";
  args.permissions_boundary = "arn:aws:iam::1:policy/boundary";
  const std::string arn = createS3Policy(iam, args);
  createEc2Role(iam, arn, args);
  createInstanceProfile(iam, args);
  EXPECT_EQ(iam.operations(), (std::vector<std::string>{"CreatePolicy", "CreateRole", "AttachRolePolicy",
                                                        "CreateInstanceProfile", "AddRoleToInstanceProfile"}));
  const json tags = json::parse(R"([{"Key":"Name","Value":"quenfold-test-ec2"},{"Key":"Team","Value":"net"}])");
  EXPECT_EQ(iam.calls("CreatePolicy")[0]["Tags"], tags);
  EXPECT_EQ(iam.calls("CreateRole")[0]["Tags"], tags);
  EXPECT_EQ(iam.calls("CreateRole")[0]["PermissionsBoundary"], "arn:aws:iam::1:policy/boundary");
  EXPECT_EQ(iam.calls("CreateInstanceProfile")[0]["Tags"], tags);
  EXPECT_EQ(iam.calls("AttachRolePolicy")[0], json::parse(R"({"RoleName":"quenfold-test-ec2-role","PolicyArn":
      "arn:aws:iam::1:policy/quenfold-test-ec2-policy"})"));
}

TEST_F(Iam, SecondRunReusesAndCompletesWhatAnEarlierRunLeftHalfDone) {
  args.account = "123456789012";
  iam.on("CreatePolicy").fail("EntityAlreadyExists", "exists", 409);
  iam.on("CreateRole").fail("EntityAlreadyExists", "Role with name quenfold-test-ec2-role already exists.", 409);
  iam.on("CreateInstanceProfile").fail("EntityAlreadyExists", "profile exists", 409);
  // The first profile holds the role already; the second was left empty by a run that died.
  iam.on("GetInstanceProfile")
      .reply({{"InstanceProfile", {{"Roles", json::array({{{"RoleName", "quenfold-test-ec2-role"}}})}}}})
      .reply({{"InstanceProfile", {{"Roles", json::array()}}}})
      .reply({{"InstanceProfile", {{"Roles", json::array({{{"RoleName", "someone-elses-role"}}})}}}});
  iam.on("AttachRolePolicy").reply(json::object());
  iam.on("AddRoleToInstanceProfile").reply(json::object());
  EXPECT_EQ(createS3Policy(iam, args), "arn:aws:iam::123456789012:policy/quenfold-test-ec2-policy");
  createEc2Role(iam, "arn", args);
  createInstanceProfile(iam, args);
  EXPECT_EQ(iam.count("AttachRolePolicy"), 1u) << "an existing role still gets its policy";
  EXPECT_EQ(iam.count("AddRoleToInstanceProfile"), 0u);
  createInstanceProfile(iam, args);
  EXPECT_EQ(iam.count("AddRoleToInstanceProfile"), 1u);
  // A third, edited by hand to hold another role, is not used.
  EXPECT_THROW(createInstanceProfile(iam, args), core::ExitRequest);
  EXPECT_TRUE(
      logged("error   **Error** Instance profile quenfold-test-ec2-instance-profile holds role "
             "someone-elses-role, not quenfold-test-ec2-role: remove that role from it (or delete the "
             "profile) and run again"));
  EXPECT_TRUE(
      logged("info   **Alert** An error occurred (EntityAlreadyExists) when calling the CreateRole operation: "
             "Role with name quenfold-test-ec2-role already exists."));

  // Without --account the existing policy's own ARN is used, never one without an account.
  args.account.reset();
  iam.on("ListPolicies")
      .reply({{"Policies", json::array({{{"PolicyName", "quenfold-test-ec2-policy"},
                                         {"Arn", "arn:aws:iam::210987654321:policy/p/quenfold-test-ec2-policy"}}})}});
  EXPECT_EQ(createS3Policy(iam, args), "arn:aws:iam::210987654321:policy/p/quenfold-test-ec2-policy");
}

TEST_F(Iam, PolicyFailureStopsTheRunBeforeAnyRole) {
  iam.on("CreatePolicy").fail("AccessDenied", "no");
  EXPECT_THROW(createS3Policy(iam, args), core::ExitRequest);
  EXPECT_TRUE(logged("error   **Error** An error occurred (AccessDenied) when calling the CreatePolicy operation: no"));
}

TEST_F(Iam, RoleOrProfileRefusedStopsTheRunAtItsCause) {
  iam.on("CreateRole").fail("AccessDenied", "User: u is not authorized to perform: iam:CreateRole", 403);
  EXPECT_THROW(createEc2Role(iam, "arn:aws:iam::1:policy/p", args), core::ExitRequest);
  EXPECT_TRUE(
      logged("error   **Error** An error occurred (AccessDenied) when calling the CreateRole operation: "
             "User: u is not authorized to perform: iam:CreateRole"));
  iam.on("CreateInstanceProfile").fail("LimitExceeded", "Cannot exceed quota for InstanceProfilesPerAccount: 1000");
  EXPECT_THROW(createInstanceProfile(iam, args), core::ExitRequest);
  EXPECT_EQ(iam.operations(), (std::vector<std::string>{"CreateRole", "CreateInstanceProfile"}));
}

TEST_F(Iam, NewObjectsStillPropagatingAreAskedAgainForAboutAMinute) {
  iam.on("CreateRole").reply(json::object());
  iam.on("AttachRolePolicy")
      .fail("NoSuchEntity", "The role with name quenfold-test-ec2-role cannot be found.", 404)
      .fail("NoSuchEntity", "The role with name quenfold-test-ec2-role cannot be found.", 404)
      .reply(json::object());
  createEc2Role(iam, "arn:aws:iam::1:policy/quenfold-test-ec2-policy", args);
  EXPECT_EQ(iam.count("AttachRolePolicy"), 3u);
  EXPECT_EQ(clock_.sleeps(),
            (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2), std::chrono::seconds(4)}));
  EXPECT_TRUE(
      logged("info   role quenfold-test-ec2-role or policy arn:aws:iam::1:policy/quenfold-test-ec2-policy not "
             "yet known to IAM (NoSuchEntity); retry in 2 s"));
  // An object that never shows up: the answer stands after about a minute.
  iam.on("CreateInstanceProfile").reply(json::object());
  iam.on("AddRoleToInstanceProfile").fail("NoSuchEntity", "not found", 404);
  const auto before = clock_.total_slept();
  EXPECT_THROW(createInstanceProfile(iam, args), awsapi::ClientError);
  EXPECT_GE(clock_.total_slept() - before, std::chrono::seconds(40));
  EXPECT_LE(clock_.total_slept() - before, std::chrono::seconds(60));
}

TEST_F(Iam, ArnsAreInThePartitionOfTheRegion) {
  FakeAwsClient cn("iam", "cn-northwest-1");
  args.account = "123456789012";
  cn.on("CreatePolicy").fail("EntityAlreadyExists", "exists", 409);
  EXPECT_EQ(createS3Policy(cn, args), "arn:aws-cn:iam::123456789012:policy/quenfold-test-ec2-policy");
  EXPECT_NE(cn.calls("CreatePolicy")[0]["PolicyDocument"].get<std::string>().find("\"arn:aws-cn:s3:::*\""),
            std::string::npos);
  EXPECT_EQ(partitionOf(FakeAwsClient("iam", "us-gov-west-1")), "aws-us-gov");
  EXPECT_EQ(partitionOf(FakeAwsClient("iam", std::nullopt)), "aws");
}

TEST_F(Iam, DeleteGoesOnWhenTheProfileIsAlreadyGoneAndFindsTheUnattachedPolicy) {
  iam.on("RemoveRoleFromInstanceProfile").fail("NoSuchEntity", "gone", 404);
  iam.on("DeleteInstanceProfile").fail("NoSuchEntity", "gone", 404);
  iam.on("DetachRolePolicy").fail("NoSuchEntity", "not attached", 404);
  // The policy is on the second page: a run that died before attaching it left it unattached.
  iam.on("ListPolicies")
      .reply({{"Policies", json::array({{{"PolicyName", "other"}, {"Arn", "a0"}}})},
              {"IsTruncated", true},
              {"Marker", "m1"}})
      .reply({{"Policies", json::array({{{"PolicyName", "quenfold-test-ec2-policy"}, {"Arn", "a1"}}})}});
  iam.on("DeletePolicy").reply(json::object());
  iam.on("DeleteRole").reply(json::object());
  ::testing::internal::CaptureStderr();
  deleteInstanceProfile(iam, args);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(iam.calls("ListPolicies")[1], json::parse(R"({"Scope":"Local","PolicyUsageFilter":"PermissionsPolicy",
      "Marker":"m1"})"));
  EXPECT_EQ(iam.operations(),
            (std::vector<std::string>{"RemoveRoleFromInstanceProfile", "DeleteInstanceProfile", "ListPolicies",
                                      "ListPolicies", "DetachRolePolicy", "DeletePolicy", "DeleteRole"}));
  EXPECT_TRUE(logged("info   Detach quenfold-test-ec2-role from quenfold-test-ec2-policy a1 "));
  EXPECT_EQ(exitStatus(), 0) << "what is already gone is not a failure";
}

TEST_F(Iam, DeleteWithoutAPolicyStillRemovesTheRoleAndRecordsRefusals) {
  iam.on("ListPolicies").reply({{"Policies", json::array()}});
  iam.on("RemoveRoleFromInstanceProfile").reply(json::object());
  iam.on("DeleteInstanceProfile").fail("AccessDenied", "denied", 403);
  iam.on("DeleteRole").reply(json::object());
  ::testing::internal::CaptureStderr();
  deleteInstanceProfile(iam, args);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(iam.count("DeleteRole"), 1u);
  EXPECT_EQ(iam.count("DetachRolePolicy"), 0u);
  EXPECT_EQ(exitStatus(), 1) << "a refused deletion is a failure";
}

TEST_F(Iam, DryRunDeleteOnlyLooksUpAndLogs) {
  args.dry_run = true;
  iam.on("ListPolicies")
      .reply({{"Policies", json::array({{{"PolicyName", "quenfold-test-ec2-policy"}, {"Arn", "a1"}}})}});
  deleteInstanceProfile(iam, args);
  EXPECT_EQ(iam.operations(), (std::vector<std::string>{"ListPolicies"}));
  EXPECT_TRUE(logged("info   Delete policy a1"));
  EXPECT_TRUE(logged("info   Delete quenfold-test-ec2-role"));
}

TEST_F(KeyPair, CreatesTheKeyAndWritesItOwnerOnly) {
  args.backup_folder = path("backup/run1");
  args.s3_bucket = "bucket";
  args.tag_resource = "Owner,qa";
  ec2.on("DescribeKeyPairs").reply({{"KeyPairs", json::array()}});
  s3.on("PutObject").reply({{"ETag", "\"9a0364b9e99bb480dd25e1f0284c8555\""}});
  ec2.on("CreateKeyPair")
      .reply({{"KeyMaterial", "-----BEGIN RSA PRIVATE KEY-----\nabc\n-----END RSA PRIVATE KEY-----"}});
  const mode_t old = ::umask(0);
  EXPECT_EQ(createKeyPair(ec2, &s3, "vpc-0a1b", args), "quenfold-test-ec2-key-pair-vpc-0a1b");
  ::umask(old);
  EXPECT_EQ(ec2.calls("DescribeKeyPairs")[0], json::parse(R"({"Filters":[{"Name":"tag:Name","Values":
      ["quenfold-test-ec2-key-pair"]},{"Name":"key-name","Values":["quenfold-test-ec2-key-pair-vpc-0a1b"]}],
      "IncludePublicKey":true})"));
  EXPECT_EQ(ec2.calls("CreateKeyPair")[0], json::parse(R"({"KeyName":"quenfold-test-ec2-key-pair-vpc-0a1b",
      "KeyType":"rsa","TagSpecifications":[{"ResourceType":"key-pair","Tags":[{"Key":"Name",
      "Value":"quenfold-test-ec2-key-pair"},{"Key":"Owner","Value":"qa"}]}],"KeyFormat":"pem"})"));
  const std::string pem = path("backup/run1/quenfold-test-ec2-key-pair-vpc-0a1b.pem");
  EXPECT_EQ(slurp(pem), "-----BEGIN RSA PRIVATE KEY-----\nabc\n-----END RSA PRIVATE KEY-----\n");
  struct stat st {};
  ASSERT_EQ(::stat(pem.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "owner-only whatever the umask";
  ASSERT_EQ(s3.count("PutObject"), 1u);
  EXPECT_EQ(s3.calls("PutObject")[0]["Bucket"], "bucket");
  for (const auto& l : logs()) EXPECT_EQ(l.find("PRIVATE KEY"), std::string::npos) << "no key in the log";
}

TEST_F(KeyPair, ExistingKeyDryRunAndFailures) {
  args.backup_folder = path("b");
  ec2.on("DescribeKeyPairs")
      .reply({{"KeyPairs", json::array({{{"KeyPairId", "key-1"}}})}})
      .reply({{"KeyPairs", json::array()}});
  EXPECT_EQ(createKeyPair(ec2, nullptr, "vpc-1", args), "quenfold-test-ec2-key-pair-vpc-1");
  EXPECT_TRUE(logged("info   Key quenfold-test-ec2-key-pair-vpc-1 already exist"));
  EXPECT_TRUE(logged("info   **Alert** The private key of quenfold-test-ec2-key-pair-vpc-1 is not in " + path("b") +
                     "/quenfold-test-ec2-key-pair-vpc-1.pem: instances launched with it cannot be reached with a key "
                     "from this run"));
  args.dry_run = true;
  createKeyPair(ec2, nullptr, "vpc-1", args);
  EXPECT_EQ(ec2.count("CreateKeyPair"), 0u);
  EXPECT_FALSE(std::filesystem::exists(path("b")));

  args.dry_run = false;
  ec2.on("CreateKeyPair").fail("InvalidKeyPair.Duplicate", "dup");
  EXPECT_THROW(createKeyPair(ec2, nullptr, "vpc-1", args), core::ExitRequest);
  EXPECT_TRUE(logged("info   Key pair quenfold-test-ec2-key-pair-vpc-1 already existed"));
  EXPECT_TRUE(logged("error   Failed to create private key: InvalidKeyPair.Duplicate: dup"));

  FakeAwsClient broken;
  broken.on("DescribeKeyPairs").fail("UnauthorizedOperation", "no");
  EXPECT_THROW(createKeyPair(broken, nullptr, "vpc-1", args), core::ExitRequest);
  EXPECT_EQ(broken.count("CreateKeyPair"), 0u);
}

TEST_F(KeyPair, DeleteKeyPair) {
  ec2.on("DescribeKeyPairs")
      .reply({{"KeyPairs", json::array()}})
      .reply({{"KeyPairs", json::array({{{"KeyPairId", "key-1"}}})}});
  ec2.on("DeleteKeyPair").reply({{"Return", true}, {"KeyPairId", "key-1"}});
  deleteKeyPair(ec2, "k", args);
  EXPECT_TRUE(logged("info   Key not found: k"));
  args.dry_run = true;
  deleteKeyPair(ec2, "k", args);
  EXPECT_TRUE(logged("info   key-1"));
  EXPECT_EQ(ec2.count("DeleteKeyPair"), 0u);
  args.dry_run = false;
  deleteKeyPair(ec2, "k", args);
  EXPECT_EQ(ec2.calls("DeleteKeyPair")[0], json::parse(R"({"KeyName":"k"})"));
}

TEST_F(KeyPair, PrivateFileReplacesALinkInsteadOfFollowingIt) {
  const std::string target = path("victim"), link = path("key.pem");
  { std::ofstream(target) << "keep"; }
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  writePrivateFile(link, "secret");
  EXPECT_EQ(slurp(target), "keep");
  EXPECT_EQ(slurp(link), "secret");
  EXPECT_FALSE(std::filesystem::is_symlink(link));
}
