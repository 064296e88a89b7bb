#include <dozi/http/file_service.hpp>
#include <dozi/plugin.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A plugin interface and two types registered by name.
struct Shape {
    virtual ~Shape() = default;
    virtual std::string name() const = 0;
};
struct Other {
    virtual ~Other() = default;
};

std::vector<std::string> g_events;

struct Square : Shape {
    Square() { g_events.push_back("create Square"); }
    ~Square() override { g_events.push_back("delete Square"); }
    std::string name() const override { return "square"; }
};
struct Circle : Shape {
    std::string name() const override { return "circle"; }
};

}  // namespace

extern "C" Shape* dozi_create_Square() { return new Square; }
extern "C" void dozi_destroy_Square(Square* p) {
    g_events.push_back("destroy Square");
    delete p;
}
extern "C" Shape* dozi_create_Circle() { return new Circle; }
extern "C" void dozi_destroy_Circle(Shape* p) { delete p; }

// registered before main, as the programs do
DOZI_REGISTER_STATIC_PLUGIN(Square);
DOZI_REGISTER_STATIC_PLUGIN(Circle);
DOZI_REGISTER_STATIC_PLUGIN(FileService);

TEST(DoziPlugin, InstanceCreatedByNameAndDestroyedOnRelease) {
    g_events.clear();
    {
        dozi::plugin_instance_ptr<Shape> shape;
        EXPECT_TRUE(shape.empty());
        shape.create("Square");
        EXPECT_EQ("square", shape->name());
        EXPECT_EQ("Square", shape.get_plugin_name());
        // creating again releases the instance held before
        shape.create("Circle");
        EXPECT_EQ("circle", shape->name());
        EXPECT_EQ((std::vector<std::string>{"create Square", "destroy Square", "delete Square"}), g_events);
        shape.create("Square");
    }
    EXPECT_EQ("destroy Square", g_events[g_events.size() - 2]);
}

TEST(DoziPlugin, CreationErrors) {
    dozi::plugin::add_static_entry_point<Shape, Shape>("NoCreate", nullptr, &dozi_destroy_Circle);
    dozi::plugin_instance_ptr<Shape> shape;
    EXPECT_THROW(shape.create("Triangle"), dozi::error::plugin_not_found);
    EXPECT_THROW(shape.create("NoCreate"), dozi::error::plugin_missing_symbol);
    dozi::plugin_instance_ptr<Other> other;
    EXPECT_THROW(other.create("Square"), dozi::error::plugin_type_mismatch);
    EXPECT_TRUE(shape.empty());
    EXPECT_THROW(dozi::plugin_ptr<Shape>().create(), dozi::error::plugin_undefined);
    try {
        shape.create("Triangle");
    } catch (const dozi::exception& e) {
        EXPECT_STREQ("plugin not found: Triangle", e.what());
    }
}

TEST(DoziPlugin, StaticFileServiceIsRegistered) {
    dozi::plugin_instance_ptr<dozi::http::plugin_service> service;
    service.create("FileService");
    EXPECT_NE(nullptr, dynamic_cast<dozi::plugins::FileService*>(service.get()));
    EXPECT_THROW(service->set_option("unknown", "1"), dozi::error::bad_arg);
}

TEST(DoziPluginManager, LoadsByIdRunsInIdOrderAndRemoves) {
    g_events.clear();
    dozi::plugin_manager<Shape> manager;
    manager.load("b", "Circle");
    manager.load("a", "Square");
    EXPECT_THROW(manager.load("a", "Circle"), dozi::error::duplicate_plugin);
    EXPECT_THROW(manager.load("c", "Nothing"), dozi::error::plugin_not_found);
    EXPECT_FALSE(manager.has("c"));

    std::vector<std::string> seen;
    manager.run([&seen](Shape& s) { seen.push_back(s.name()); });
    EXPECT_EQ((std::vector<std::string>{"square", "circle"}), seen);
    EXPECT_EQ("Square", manager.get_lib_ptr("a").get_plugin_name());

    manager.run("b", [&seen](Shape& s) { seen.push_back("run " + s.name()); });
    EXPECT_EQ("run circle", seen.back());
    EXPECT_THROW(manager.run("x", [](Shape&) {}), dozi::error::plugin_not_found);

    manager.remove("a");
    EXPECT_EQ("destroy Square", g_events[g_events.size() - 2]);
    EXPECT_EQ(nullptr, manager.get("a"));
    EXPECT_THROW(manager.remove("a"), dozi::error::plugin_not_found);
    EXPECT_NE(nullptr, manager.get("b"));
}
