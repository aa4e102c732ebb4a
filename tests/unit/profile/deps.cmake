# cJSON reads back the JSON members built from translated attributes.
jyb_test_uses_cjson(${JYB_TEST_TARGET})
