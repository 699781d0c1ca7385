#!/usr/bin/python3
"""Prints presigned GET URLs minted offline by botocore, as one JSON object:
S3 global path-style and virtual-hosted, regional path-style and
virtual-hosted, and R2. The W&B client's URL classes and segment keys are
checked against them."""
import json

import botocore.session
from botocore.config import Config

session = botocore.session.get_session()


def mint(region, style, endpoint=None):
    c = session.create_client("s3", region_name=region, aws_access_key_id="AKIDEXAMPLE",
                              aws_secret_access_key="secret", endpoint_url=endpoint,
                              config=Config(signature_version="s3v4", s3={"addressing_style": style}))
    return c.generate_presigned_url("get_object", Params={"Bucket": "my-bucket", "Key": "dir/part 1.parquet"},
                                    ExpiresIn=600)


print(json.dumps({
    "global_path": mint("us-east-1", "path", "https://s3.amazonaws.com"),
    "global_virtual": mint("us-east-1", "virtual", "https://s3.amazonaws.com"),
    "regional_path": mint("eu-west-1", "path"),
    "regional_virtual": mint("eu-west-1", "virtual", "https://s3.eu-west-1.amazonaws.com"),
    "r2": mint("auto", "virtual", "https://acct123.r2.cloudflarestorage.com"),
}))
