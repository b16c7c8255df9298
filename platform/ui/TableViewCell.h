#pragma once
// ui::TableViewCell — one row of a table: an image, a title and (by style) a detail text,
// plus an accessory at the right edge (a checkmark, a disclosure chevron, or any view such
// as a switch). Styles: Default (image and title), Value1 (title left, detail right in
// grey), Value2 (small blue title, detail beside it), Subtitle (detail under the title).
// A selected or highlighted cell shows a grey background unless its selection style is
// None. For assistive technology a cell is one element: "title, detail", a button unless
// its selection style is None, selected while it carries a checkmark. Main thread only.

#include <memory>
#include <string>

#include "platform/ui/View.h"

namespace ui {

class ImageView;
class Label;

class TableViewCell : public View {
public:
    enum class Style { Default, Value1, Value2, Subtitle };
    enum class AccessoryType { None, DisclosureIndicator, DetailDisclosureButton, Checkmark, DetailButton };
    enum class SelectionStyle { None, Default };
    static constexpr double kMargin = 15;

    explicit TableViewCell(Style style = Style::Default, std::string reuseIdentifier = {});

    Style style() const { return style_; }
    const std::string& reuseIdentifier() const { return reuseIdentifier_; }

    View& contentView() { return *content_; }
    Label& textLabel() { return *text_; }
    // nullptr for the Default style.
    Label* detailTextLabel() { return detail_.get(); }
    ImageView& imageView() { return *image_; }

    AccessoryType accessoryType() const { return accessoryType_; }
    void setAccessoryType(AccessoryType t);
    // A view in place of the accessory type (for example a switch).
    const std::shared_ptr<View>& accessoryView() const { return accessoryView_; }
    void setAccessoryView(std::shared_ptr<View> v);

    SelectionStyle selectionStyle() const { return selectionStyle_; }
    void setSelectionStyle(SelectionStyle s);
    bool isSelected() const { return selected_; }
    virtual void setSelected(bool selected, bool animated = false);
    bool isHighlighted() const { return highlighted_; }
    virtual void setHighlighted(bool highlighted, bool animated = false);

    // Called before the table hands the cell out again.
    virtual void prepareForReuse();

    void layoutSubviews() override;
    void draw(GraphicsContext& ctx, const Rect& dirty) override;
    std::string accessibilityLabel() const override;
    uint64_t accessibilityTraits() const override;

    // The separator line under the cell starts this far from the left (set by the table).
    void setSeparatorInset(double left) { separatorInset_ = left; }
    void setShowsSeparator(bool on) { showsSeparator_ = on; setNeedsDisplay(); }

private:
    void updateBackground();
    Style style_;
    std::string reuseIdentifier_;
    std::shared_ptr<View> content_;
    std::shared_ptr<Label> text_, detail_;
    std::shared_ptr<ImageView> image_;
    AccessoryType accessoryType_ = AccessoryType::None;
    std::shared_ptr<View> accessoryView_;
    std::shared_ptr<View> builtInAccessory_;
    SelectionStyle selectionStyle_ = SelectionStyle::Default;
    bool selected_ = false, highlighted_ = false;
    double separatorInset_ = kMargin;
    bool showsSeparator_ = true;
};

}  // namespace ui
